// A scripted stand-in for the application shell, speaking the page's bridge: it records
// every message, answers the commands it was told to answer, and holds the others until
// a test answers or refuses them. Events go to every handler the page subscribed.

type Args = Record<string, unknown>;

export interface Message {
  id: number;
  cmd: string;
  args: Args;
}

/** What a scripted command answers: a value, a refusal, or nothing yet (held). */
export type Answer = { ok: unknown } | { err: string } | "hold";

type Reply = (id: number, replyJsonText: string) => void;
type Deliver = (handler: number, payloadJsonText: string) => void;

function pageFunction<T>(name: string): T {
  return (globalThis as unknown as Record<string, T>)[name];
}

export class FakeShell {
  readonly messages: Message[] = [];
  private readonly scripted = new Map<string, (args: Args) => Answer>();
  private readonly subscriptions = new Map<number, { event: string; handler: number }>();
  private nextSubscription = 100;

  constructor() {
    window.webkit = { messageHandlers: { stridewell: { postMessage: (m) => this.receive(structuredClone(m)) } } };
    this.script("event.unlisten", (args) => {
      this.subscriptions.delete(Number(args.id));
      return { ok: null };
    });
  }

  /** Answers every later call of `cmd` as `answer` says (a function sees the arguments). */
  script(cmd: string, answer: Answer | ((args: Args) => Answer)): this {
    this.scripted.set(cmd, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  /** The messages of one command, oldest first. */
  calls(cmd: string): Message[] {
    return this.messages.filter((m) => m.cmd === cmd);
  }

  /** Command names in the order the page sent them, the shell's own facilities left out. */
  commandOrder(): string[] {
    return this.messages.filter((m) => !m.cmd.includes(".")).map((m) => m.cmd);
  }

  resolve(message: Message, value: unknown): void {
    pageFunction<Reply>("__stridewellReply")(message.id, JSON.stringify({ ok: value }));
  }

  reject(message: Message, text: string): void {
    pageFunction<Reply>("__stridewellReply")(message.id, JSON.stringify({ err: text }));
  }

  /** Sends an event to every handler subscribed to it, in the order they subscribed. */
  emit(event: string, payload: unknown): void {
    for (const s of this.subscriptions.values()) {
      if (s.event === event) pageFunction<Deliver>("__stridewellEvent")(s.handler, JSON.stringify(payload));
    }
  }

  /** Handlers subscribed to `event`, counting those whose subscription is not answered yet. */
  subscribed(event: string): number {
    return [...this.subscriptions.values()].filter((s) => s.event === event).length;
  }

  /** While set, subscriptions stand at once but their answers wait for `answerListens`. */
  holdListens = false;
  private readonly heldListens: { message: Message; id: number }[] = [];

  /** Answers the held subscriptions. */
  answerListens(): void {
    for (const { message, id } of this.heldListens.splice(0)) this.resolve(message, id);
  }

  private receive(message: Message): void {
    this.messages.push(message);
    if (message.cmd === "event.listen") {
      // The shell takes the handler on receipt; only its answer may come later.
      const id = this.nextSubscription++;
      this.subscriptions.set(id, { event: String(message.args.event), handler: Number(message.args.handler) });
      if (this.holdListens) this.heldListens.push({ message, id });
      else queueMicrotask(() => this.resolve(message, id));
      return;
    }
    const script = this.scripted.get(message.cmd);
    if (!script) return;
    const answer = script(message.args);
    if (answer !== "hold") queueMicrotask(() => this.settle(message, answer));
  }

  private settle(message: Message, answer: { ok: unknown } | { err: string }): void {
    if ("err" in answer) this.reject(message, answer.err);
    else this.resolve(message, answer.ok);
  }
}
