/**
 * The command layer: the only place where the page reaches the desktop
 * application and the shell.
 *
 * Bridge contract with the shell:
 * - page to shell: `window.webkit.messageHandlers.stridewell.postMessage({id, cmd, args})`,
 *   `id` a number unique per call, `args` a JSON object (`{}` when there are none);
 * - the shell answers every call once with `__stridewellReply(id, replyJsonText)`, the text
 *   being `{"ok": <value>}` or `{"err": "<text>"}`; the call resolves with the value or
 *   rejects with the plain text (a string, never an `Error`, so the page shows it unchanged);
 * - the shell's own facilities use the same channel: `event.listen` `{event, handler}` answers
 *   a subscription id, `event.unlisten` `{event, id}` drops it, `autostart.is_enabled` `{}`
 *   answers a boolean;
 * - events arrive as `__stridewellEvent(handler, payloadJsonText)`, `handler` being the number
 *   the page passed to `event.listen`; the page registers the handler before it asks, so an
 *   event that comes before the subscription's answer still reaches it.
 * Both page functions are defined once on `globalThis`, non-writable, so no other script of
 * the page can take the replies over.
 */

// ---- records ---------------------------------------------------------------------------

export type UpdateState =
  | { state: "none" }
  | { state: "ready"; version: string }
  | { state: "updated"; version: string; at?: number }
  | { state: "failed"; why: string };

export type FolderState =
  | { state: "current" }
  | { state: "waiting"; latest: string }
  | { state: "missing"; latest: string }
  | { state: "developer" }
  | { state: "failed"; why: string }
  | { state: "behind"; latest: string }
  | { state: "otherClient" };

export type Folder = {
  path: string;
  name: string;
  characters: number;
  addon: string | null;
  updatedAt: number | null;
} & FolderState;

export interface Character {
  key: string;
  here?: boolean;
  updateAddon: boolean;
  uploaded?: number | null;
  problem: string | null;
  note: string;
}

export interface Status {
  linkedTo: string | null;
  pc: string | null;
  version: string;
  update: UpdateState;
  games?: unknown[];
  folders: Folder[];
  addonUpdates: boolean;
  addonUpdated?: unknown;
  characters: Character[];
  lastSynced: number | null;
  paused: boolean;
  offline: boolean;
  problems: string[];
  linkCode: string | null;
  linkUrl: string | null;
  line: string;
}

/** One stored journey of one character, as the sync server lists it. */
export interface ServerCharacter {
  id: number;
  game: string;
  realm: string;
  name: string;
  class: string | null;
  level: number | null;
  played: number | null;
  lastPlayedAt: string | null;
  syncedFrom: string | null;
  syncedAt: string;
  earlier: boolean;
}

/** One version in a journey record's history. */
export interface JourneyVersion {
  id: number;
  createdAt: string;
  current: boolean;
  kind: string;
  restoredFrom: { createdAt: string } | null;
  from: string | null;
  level: number | null;
}

/** One PC linked to the account. */
export interface AccountDevice {
  id: string;
  name: string;
  platform: string | null;
  appVersion: string | null;
  addonVersion: string | null;
  lastSeenAt: string | null;
}

// ---- the bridge ------------------------------------------------------------------------

interface Pending {
  resolve: (value: unknown) => void;
  reject: (text: string) => void;
}

interface MessageHandler {
  postMessage(message: { id: number; cmd: string; args: Record<string, unknown> }): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { stridewell?: MessageHandler } };
  }
}

const pending = new Map<number, Pending>();
const handlers = new Map<number, (payload: unknown) => void>();
let lastCall = 0;
let lastHandler = 0;

function reply(id: number, replyJsonText: string): void {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  let answer: unknown;
  try {
    answer = JSON.parse(replyJsonText);
  } catch {
    call.reject(`the app sent an unreadable answer: ${replyJsonText}`);
    return;
  }
  if (answer !== null && typeof answer === "object" && "err" in answer) {
    call.reject(String((answer as { err: unknown }).err));
  } else {
    call.resolve(answer !== null && typeof answer === "object" && "ok" in answer ? (answer as { ok: unknown }).ok : null);
  }
}

function deliver(handler: number, payloadJsonText: string): void {
  const handle = handlers.get(handler);
  if (!handle) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJsonText);
  } catch {
    return; // an event the page cannot read carries nothing it could show
  }
  handle(payload);
}

function define(name: string, value: unknown): void {
  if (Object.prototype.hasOwnProperty.call(globalThis, name)) return;
  Object.defineProperty(globalThis, name, { value, writable: false, configurable: false, enumerable: false });
}

define("__stridewellReply", reply);
define("__stridewellEvent", deliver);

/** Sends one message to the shell; resolves with its value or rejects with its text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const id = ++lastCall;
    const channel = globalThis.window?.webkit?.messageHandlers?.stridewell;
    if (!channel) {
      reject("the app isn't there to answer");
      return;
    }
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      channel.postMessage({ id, cmd, args });
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e.message : String(e));
    }
  });
}

/**
 * Subscribes `handle` to the named event from any source. Resolves, once the shell has
 * taken the subscription, with the call that ends it.
 */
export async function listen(event: string, handle: (payload: unknown) => void): Promise<() => void> {
  const handler = ++lastHandler;
  handlers.set(handler, handle);
  let id: unknown;
  try {
    id = await invoke("event.listen", { event, handler });
  } catch (e) {
    handlers.delete(handler);
    throw e;
  }
  return () => {
    if (!handlers.delete(handler)) return;
    invoke("event.unlisten", { event, id }).catch(() => {});
  };
}

/** The text the page shows for a rejected call: the rejection itself, unchanged. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// ---- the commands ------------------------------------------------------------------------

export const status = () => invoke<Status>("status");
export const hostName = () => invoke<string>("host_name");
export const link = (name: string) => invoke<null>("link", { name });
export const unlink = () => invoke<null>("unlink");
export const setPaused = (paused: boolean) => invoke<null>("set_paused", { paused });
export const pickFolder = () => invoke<null>("pick_folder");
export const installAddon = (path: string) => invoke<null>("install_addon", { path });
export const updateAddon = (path: string) => invoke<null>("update_addon", { path });
export const setAddonUpdates = (on: boolean) => invoke<null>("set_addon_updates", { on });
export const characters = () => invoke<ServerCharacter[]>("characters");
export const versions = (id: number) => invoke<JourneyVersion[]>("versions", { id });
export const restore = (id: number, version: number) => invoke<unknown>("restore", { id, version });
export const removeCharacter = (id: number) => invoke<unknown>("remove_character", { id });
export const devices = () => invoke<AccountDevice[]>("devices");
export const renameDevice = (id: string, name: string) => invoke<unknown>("rename_device", { id, name });
export const unlinkDevice = (id: string) => invoke<unknown>("unlink_device", { id });
export const exportData = () => invoke<boolean>("export_data");
export const deleteAccount = () => invoke<null>("delete_account");
export const setStartsAtLogin = (on: boolean) => invoke<null>("set_starts_at_login", { on });
export const checkUpdate = () => invoke<string | null>("check_update");
export const installUpdate = () => invoke<null>("install_update");

/** Subscribes to the application's `status` event; resolves with the call that ends it. */
export const onStatus = (handle: (status: Status) => void) =>
  listen("status", (payload) => handle(payload as Status));

/** The shell's start-at-login query: true when the program starts at login. */
export const startsAtLogin = () => invoke<boolean>("autostart.is_enabled");
