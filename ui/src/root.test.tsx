import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Character, ServerCharacter, Status } from "./commands";
import { AppShell, isHealthy } from "./frame";
import { AppRoot } from "./root";
import { makeStatus } from "./testing/records";
import { FakeShell } from "./testing/shell";

// Stand-ins for the views: each names itself and offers its ways out; the characters view
// also notes every Status it is drawn with and shows its line.
const drawings = vi.hoisted(() => [] as Status[]);
vi.mock("./views/setup", () => ({
  SetupView: ({ onDone }: { onDone: () => void }) => (
    <button type="button" data-view="setup" onClick={onDone}>
      setup done
    </button>
  ),
}));
vi.mock("./views/character", () => ({
  CharacterView: ({ character, onBack }: { character: ServerCharacter; onBack: () => void }) => (
    <button type="button" data-view={`character ${character.id}`} onClick={onBack}>
      back
    </button>
  ),
}));
vi.mock("./views/characters", () => ({
  CharactersView: ({
    status,
    onOpen,
    onTab,
  }: {
    status: Status;
    onOpen: (c: ServerCharacter) => void;
    onTab: (t: string) => void;
  }) => {
    drawings.push(status);
    return (
      <div data-view="characters" data-line={status.line}>
        <button type="button" onClick={() => onOpen({ id: 7 } as ServerCharacter)}>
          open 7
        </button>
        <button type="button" onClick={() => onTab("account")}>
          to account
        </button>
      </div>
    );
  },
}));
vi.mock("./views/account", () => ({
  AccountView: ({ onTab }: { onTab: (t: string) => void }) => (
    <button type="button" data-view="account" onClick={() => onTab("characters")}>
      to characters
    </button>
  ),
}));

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  drawings.length = 0;
});
afterEach(() => {
  // Back to the document's own answer ("visible" in the test environment).
  Reflect.deleteProperty(document, "visibilityState");
});

/** What the web view does when the window is hidden or shown. */
function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

const view = () => document.querySelector("[data-view]")?.getAttribute("data-view") ?? "nothing";

const linked = makeStatus();
const unlinked = makeStatus({ linkedTo: null, pc: null, line: "Not linked" });
const emptyName = makeStatus({ linkedTo: "" });
const code = (c: string | null, base: Status = unlinked) => ({ ...base, linkCode: c });

type Step = Status | "done" | "open" | "back" | "account" | "characters" | "hide" | "show";

/** Plays the steps; answers what `read` saw before the first step and after each. */
async function play(steps: Step[], read: () => string = view): Promise<string[]> {
  shell.script("status", "hold");
  render(<AppRoot />);
  await act(async () => {});
  const seen = [read()];
  for (const step of steps) {
    await act(async () => {
      if (step === "done") fireEvent.click(screen.getByText("setup done"));
      else if (step === "open") fireEvent.click(screen.getByText("open 7"));
      else if (step === "back") fireEvent.click(screen.getByText("back"));
      else if (step === "account") fireEvent.click(screen.getByText("to account"));
      else if (step === "characters") fireEvent.click(screen.getByText("to characters"));
      else if (step === "hide") setVisibility("hidden");
      else if (step === "show") setVisibility("visible");
      else shell.emit("status", step);
    });
    seen.push(read());
  }
  return seen;
}

describe("choosing the view", () => {
  test.each<[string, Step[], string[]]>([
    ["nothing until a Status arrives", [linked], ["nothing", "characters"]],
    ["setup while not linked, whatever the tab", [linked, "account", unlinked, linked], ["nothing", "characters", "account", "setup", "account"]],
    ["an empty account name counts as not linked", [emptyName], ["nothing", "setup"]],
    ["an open record comes back after setup", [linked, "open", unlinked, linked], ["nothing", "characters", "character 7", "setup", "character 7"]],
    ["back from a record returns to the selected tab", [linked, "account", "characters", "open", "back"], ["nothing", "characters", "account", "characters", "character 7", "characters"]],
    [
      "a link started in setup keeps setup up until Done",
      [unlinked, code("ABCD-1234"), code(null, linked), linked, "done"],
      ["nothing", "setup", "setup", "setup", "setup", "characters"],
    ],
    [
      "the same code again does not force setup again",
      [linked, code("ABCD", linked), "done", code("ABCD", linked), code("ABCD", linked)],
      ["nothing", "characters", "setup", "characters", "characters", "characters"],
    ],
    [
      "null then the same code counts as a change",
      [linked, code("ABCD", linked), "done", code(null, linked), code("ABCD", linked)],
      ["nothing", "characters", "setup", "characters", "characters", "setup"],
    ],
    [
      "a new code forces setup over an open record",
      [linked, "open", code("EFGH", linked), "done"],
      ["nothing", "characters", "character 7", "setup", "character 7"],
    ],
    ["an empty code forces nothing", [linked, code("", linked)], ["nothing", "characters", "characters"]],
    ["a first Status that carries a code forces setup", [code("WXYZ", linked), "done"], ["nothing", "setup", "characters"]],
  ])("%s", async (_, steps, views) => {
    expect(await play(steps)).toEqual(views);
  });
});

describe("while the page is hidden", () => {
  const at = (line: string, lastSynced: number | null, over: Partial<Status> = {}) =>
    makeStatus({ line, lastSynced, ...over });
  // The line the characters view shows (each case also lists the lines of every Status it
  // was drawn with).
  const shown = () => document.querySelector("[data-line]")?.getAttribute("data-line") ?? view();
  test.each<[string, Step[], string[], string[]]>([
    [
      "it keeps the newest Status and draws only that one when shown",
      [at("A", 1), "hide", at("B", 1), at("C", 1), "show"],
      ["nothing", "A", "A", "A", "A", "C"],
      ["A", "C"],
    ],
    [
      "a Status with a new lastSynced is drawn at once, so the lists are read again",
      [at("A", 1), "hide", at("B", 2), at("C", 2), "show"],
      ["nothing", "A", "A", "B", "B", "C"],
      ["A", "B", "C"],
    ],
    [
      "a first sync (null to a time) is a new lastSynced too",
      [at("A", null), "hide", at("B", 5)],
      ["nothing", "A", "A", "B"],
      ["A", "B"],
    ],
    [
      "the first Status is drawn though the page starts hidden; the next ones wait",
      ["hide", at("A", 1), at("B", 1), at("C", 1), "show"],
      ["nothing", "nothing", "A", "A", "A", "C"],
      ["A", "C"],
    ],
    [
      "shown again with nothing new, it draws nothing",
      [at("A", 1), "hide", "show", "hide", "show"],
      ["nothing", "A", "A", "A", "A", "A"],
      ["A"],
    ],
    [
      "visible, every Status is drawn",
      [at("A", 1), at("B", 1), "hide", "show", at("C", 1)],
      ["nothing", "A", "B", "B", "B", "C"],
      ["A", "B", "C"],
    ],
  ])("%s", async (_, steps, seen, drawn) => {
    expect(await play(steps, shown)).toEqual(seen);
    expect(drawings.map((s) => s.line)).toEqual(drawn);
  });

  test("a link code that came and went while hidden brings up setup when shown", async () => {
    const synced = makeStatus({ lastSynced: 1 });
    expect(await play([synced, "hide", code("ABCD", synced), code(null, synced), "show", "done"])).toEqual([
      "nothing",
      "characters",
      "characters",
      "characters",
      "characters",
      "setup",
      "characters",
    ]);
  });

  test("the answer of status that comes last is the Status drawn when shown", async () => {
    shell.script("status", "hold");
    render(<AppRoot />);
    await act(async () => shell.emit("status", makeStatus({ line: "event", lastSynced: 1 })));
    await act(async () => setVisibility("hidden"));
    await act(async () => shell.resolve(shell.calls("status")[0], makeStatus({ line: "answer", lastSynced: 1 })));
    expect(drawings.map((s) => s.line)).toEqual(["event"]);
    await act(async () => setVisibility("visible"));
    expect(drawings.map((s) => s.line)).toEqual(["event", "answer"]);
  });

  test("after the page is left, showing it draws nothing", async () => {
    shell.script("status", "hold");
    const { unmount } = render(<AppRoot />);
    await act(async () => shell.emit("status", makeStatus({ line: "A", lastSynced: 1 })));
    await act(async () => setVisibility("hidden"));
    await act(async () => shell.emit("status", makeStatus({ line: "B", lastSynced: 1 })));
    unmount();
    await act(async () => setVisibility("visible"));
    expect(drawings.map((s) => s.line)).toEqual(["A"]);
  });
});

describe("AppRoot and its Status", () => {
  test("asks for status and subscribes at once; the last arrival wins", async () => {
    shell.script("status", "hold");
    render(<AppRoot />);
    expect(shell.calls("status")).toHaveLength(1);
    expect(shell.subscribed("status")).toBe(1);
    // An event before the answer; the older answer then replaces it.
    await act(async () => shell.emit("status", linked));
    expect(view()).toBe("characters");
    await act(async () => shell.resolve(shell.calls("status")[0], unlinked));
    expect(view()).toBe("setup");
    await act(async () => shell.emit("status", linked));
    expect(view()).toBe("characters");
  });

  test("a refused status leaves the page empty until the first event", async () => {
    shell.script("status", { err: "not ready" });
    render(<AppRoot />);
    await act(async () => {});
    expect(document.body.textContent).toBe("");
    await act(async () => shell.emit("status", linked));
    expect(view()).toBe("characters");
  });

  test("leaving ends the subscription once it stands", async () => {
    shell.holdListens = true;
    shell.script("status", "hold");
    const { unmount } = render(<AppRoot />);
    unmount();
    await act(async () => {});
    expect(shell.calls("event.unlisten")).toHaveLength(0);
    await act(async () => shell.answerListens());
    expect(shell.calls("event.unlisten")).toHaveLength(1);
    expect(shell.subscribed("status")).toBe(0);
  });
});

describe("health", () => {
  const row = (problem: string | null): Character => ({ key: "Ayla-Silvermoon", updateAddon: false, problem, note: "" });
  test.each<[string, Partial<Status>, boolean]>([
    ["all well", {}, true],
    ["paused", { paused: true }, false],
    ["offline", { offline: true }, false],
    ["a problem", { problems: ["Couldn't read the app's settings just now. Try again in a moment."] }, false],
    ["a character with a problem", { characters: [row(null), row("file unreadable")] }, false],
    ["a character whose problem is empty", { characters: [row("")] }, true],
    ["a character without a problem", { characters: [row(null)] }, true],
  ])("%s", (_, over, healthy) => {
    expect(isHealthy(makeStatus(over))).toBe(healthy);
  });
});

describe("AppShell", () => {
  test("shows the account, the line, the first problem alone and the selected tab", () => {
    const onTab = vi.fn();
    render(
      <AppShell status={makeStatus({ problems: ["first", "second"], line: "Needs a look: open Stridewell" })} tab="account" onTab={onTab}>
        <p>content</p>
      </AppShell>,
    );
    expect(screen.getByText("ayla#1234")).toBeTruthy();
    expect(screen.getByText("Needs a look: open Stridewell")).toBeTruthy();
    expect(screen.getByText("first")).toBeTruthy();
    expect(screen.queryByText("second")).toBeNull();
    expect(screen.getByText("content")).toBeTruthy();
    expect(screen.getByTestId("health").dataset.healthy).toBe("false");
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => [t.textContent, t.getAttribute("aria-selected")])).toEqual([
      ["Characters", "false"],
      ["Account", "true"],
    ]);
    expect(screen.getByRole("tablist").getAttribute("aria-label")).toBe("Sections");
    fireEvent.click(tabs[1]);
    fireEvent.click(tabs[0]);
    expect(onTab.mock.calls).toEqual([["account"], ["characters"]]);
  });

  test("an empty line leaves only the dot in the pill", () => {
    render(<AppShell status={makeStatus({ line: "" })} tab="characters" onTab={() => {}} />);
    const pill = screen.getByTestId("health").parentElement!;
    expect(pill.childElementCount).toBe(1);
    expect(pill.textContent).toBe("");
    expect(screen.getByTestId("health").dataset.healthy).toBe("true");
  });
});
