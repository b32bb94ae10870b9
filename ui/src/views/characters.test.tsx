import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Character, ServerCharacter, Status } from "../commands";
import { FakeShell } from "../testing/shell";
import { makeRecord, makeRow, makeStatus, settle } from "../testing/records";
import { ClassAvatar } from "../widgets";
import {
  CharactersView,
  needsAttention,
  recordIndex,
  removeAllQuestion,
  rowLine,
  splitKey,
  splitRows,
  testBadge,
  testRemoval,
} from "./characters";

// Each drawing of a row draws its class picture once, so the picture's calls count the
// rows drawn; it still draws as it always does.
vi.mock("../widgets", async (original) => {
  const widgets = await original<typeof import("../widgets")>();
  return { ...widgets, ClassAvatar: vi.fn(widgets.ClassAvatar) };
});

const NOW = Date.parse("2027-03-01T12:00:00Z");
// Before the stress test's end, so a `_forever_` journey played then is a test journey.
const DURING_TEST = "2026-10-01T12:00:00Z";

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

const beta = (id: number, over: Partial<ServerCharacter> = {}) =>
  makeRecord(id, { game: "_classic_beta_", realm: "Nightslayer", name: "Bram", ...over });
const stress = (id: number, over: Partial<ServerCharacter> = {}) =>
  makeRecord(id, { game: "_forever_", realm: "DEVURO EU Realm 2 PvP", name: "Cyd", lastPlayedAt: DURING_TEST, ...over });

describe("the record index", () => {
  test("keys by name and realm; a later current record replaces an earlier one; earlier journeys never enter", () => {
    const era = makeRecord(1, { game: "_classic_era_" });
    const fresh = makeRecord(2, { game: "_classic_beta_" });
    const old = makeRecord(3, { earlier: true, game: "_anniversary_" });
    const other = makeRecord(4, { name: "Bram", realm: "Pyrewood-Village" });
    const index = recordIndex([era, fresh, old, other]);
    expect([...index.keys()]).toEqual(["Ayla-Silvermoon", "Bram-Pyrewood-Village"]);
    expect(index.get("Ayla-Silvermoon")).toBe(fresh);
    expect(recordIndex(null).size).toBe(0);
  });

  test.each<[string, string, { name: string; realm: string }]>([
    ["plain", "Ayla-Silvermoon", { name: "Ayla", realm: "Silvermoon" }],
    ["a realm with hyphens", "Bram-Pyrewood-Village", { name: "Bram", realm: "Pyrewood-Village" }],
    ["no hyphen", "A character", { name: "A character", realm: "" }],
  ])("splitting a key: %s", (_, key, parts) => {
    expect(splitKey(key)).toEqual(parts);
  });
});

describe("the main list and the group", () => {
  test("a row joins the group only through a test record; both keep Status order", () => {
    const rows = ["Ayla-Silvermoon", "Bram-Nightslayer", "Cyd-DEVURO EU Realm 2 PvP", "Dax-Silvermoon", "Eve-Silvermoon"].map((k) => makeRow(k));
    const records = [
      makeRecord(1),
      beta(2),
      stress(3),
      // Played after the stress test ended: an ordinary character.
      makeRecord(4, { name: "Dax", game: "_forever_", lastPlayedAt: "2026-11-04T18:00:00Z" }),
    ];
    const { main, group } = splitRows(rows, recordIndex(records));
    expect(main.map((r) => r.key)).toEqual(["Ayla-Silvermoon", "Dax-Silvermoon", "Eve-Silvermoon"]);
    expect(group.map((r) => r.key)).toEqual(["Bram-Nightslayer", "Cyd-DEVURO EU Realm 2 PvP"]);
  });

  test("the same name and realm in two flavours: the later current record decides", () => {
    const rows = [makeRow("Bram-Nightslayer")];
    expect(splitRows(rows, recordIndex([beta(5), beta(6, { game: "_classic_era_" })])).group).toEqual([]);
    expect(splitRows(rows, recordIndex([beta(6, { game: "_classic_era_" }), beta(5)])).group).toEqual(rows);
  });

  test.each<[string, ServerCharacter, "Beta" | "Test"]>([
    ["beta flavour", beta(1), "Beta"],
    ["a beta realm", stress(1, { realm: "Classic Beta PvE" }), "Beta"],
    ["stress test", stress(1), "Test"],
  ])("badge: %s", (_, record, badge) => {
    expect(testBadge(record)).toBe(badge);
  });
});

describe("what Remove all removes", () => {
  test("every journey of each test character, earlier ones included, by id ascending", () => {
    const records = [
      beta(10),
      beta(9, { earlier: true }),
      beta(100, { earlier: true }),
      // The same character in another flavour is not a test identity.
      beta(11, { game: "_classic_era_" }),
      stress(30),
      makeRecord(2),
      // An earlier beta journey whose character has no current record: not counted.
      beta(7, { name: "Zed", earlier: true }),
    ];
    expect(testRemoval(records)).toEqual({ ids: [9, 10, 30, 100], count: 2 });
  });

  test("nothing before the first answer", () => {
    expect(testRemoval(null)).toEqual({ ids: [], count: 0 });
  });

  test.each([
    [1, "Remove 1 beta and stress test character from the backup, earlier journeys included? Journeys on your PCs stay."],
    [2, "Remove 2 beta and stress test characters from the backup, earlier journeys included? Journeys on your PCs stay."],
    [0, "Remove 0 beta and stress test characters from the backup, earlier journeys included? Journeys on your PCs stay."],
  ])("the question for %i", (count, text) => {
    expect(removeAllQuestion(count)).toBe(text);
  });
});

describe("a row's attention and second line", () => {
  const record = makeRecord(1, { syncedFrom: "Desk", syncedAt: "2027-03-01T11:00:00Z" });
  test.each<[string, Parameters<typeof makeRow>[1], ServerCharacter | undefined, boolean, string]>([
    ["all well, with a record", {}, record, false, "Silvermoon · Desk, 1 h ago"],
    ["all well, no record", {}, undefined, false, "Up to date"],
    ["a problem", { problem: "Too big to back up", note: "Too big to back up" }, record, true, "Too big to back up"],
    ["an empty problem still asks for attention", { problem: "", note: "" }, record, true, ""],
    ["an addon update", { updateAddon: true, note: "Its newest journey comes in when you next log in to Ayla." }, record, true, "Its newest journey comes in when you next log in to Ayla."],
  ])("%s", (_, over, rec, attention, line) => {
    const row = makeRow("Ayla-Silvermoon", over);
    expect(needsAttention(row)).toBe(attention);
    expect(rowLine(row, rec, NOW)).toBe(line);
  });
});

// ---- the view ----------------------------------------------------------------------------

function show(status: Status, onOpen = vi.fn()) {
  const onTab = vi.fn();
  const view = render(<CharactersView status={status} onTab={onTab} onOpen={onOpen} />);
  return { ...view, onTab, onOpen };
}

const rowOf = (key: string) => document.querySelector(`[data-row="${key}"]`) as HTMLElement;
const answerCharacters = (index: number, records: ServerCharacter[]) =>
  act(async () => shell.resolve(shell.calls("characters")[index], records));

describe("CharactersView", () => {
  test("rows come from Status at once and gain their records when the answer arrives", async () => {
    shell.script("characters", "hold");
    const status = makeStatus({
      characters: [
        makeRow("Ayla-Silvermoon"),
        makeRow("Bram-Pyrewood-Village", { note: "Only on your other PCs so far" }),
        makeRow("A character", { problem: "Couldn't read the file", note: "Couldn't read the file" }),
      ],
      lastSynced: 100,
    });
    const { onOpen } = show(status);
    expect(screen.getByText("Characters").getAttribute("aria-selected")).toBe("true");
    // No record yet: realm label and note, and no button.
    expect(within(rowOf("Ayla-Silvermoon")).queryByRole("button")).toBeNull();
    expect(rowOf("Ayla-Silvermoon").textContent).toBe("AylaSilvermoonUp to date");
    expect(rowOf("Bram-Pyrewood-Village").textContent).toBe("BramPyrewood-VillageOnly on your other PCs so far");
    expect(rowOf("A character").textContent).toBe("A characterCouldn't read the file");
    expect(rowOf("A character").firstElementChild!.classList).toContain("border-warn-line");

    const ayla = makeRecord(41, { class: "MAGE", played: 97200 });
    await answerCharacters(0, [ayla]);
    const button = within(rowOf("Ayla-Silvermoon")).getByRole("button");
    expect(button.textContent).toBe("Level 60Ayla1d 3hSilvermoon · Desk, 1 h ago›");
    expect(within(button).getByText("Ayla").style.color).toBe("rgb(63, 199, 235)");
    expect(within(button).getByText("1d 3h").classList).toContain("font-mono");
    fireEvent.click(button);
    expect(onOpen).toHaveBeenCalledWith(ayla);
    // The unmatched row stays plain.
    expect(within(rowOf("Bram-Pyrewood-Village")).queryByRole("button")).toBeNull();
  });

  test("a record without a played time or class: no time, the ordinary colour", async () => {
    shell.script("characters", { ok: [makeRecord(1, { played: null, class: "DEATHKNIGHT" })] });
    show(makeStatus({ characters: [makeRow("Ayla-Silvermoon")] }));
    await settle();
    const button = within(rowOf("Ayla-Silvermoon")).getByRole("button");
    expect(button.textContent).toBe("Level 60AylaSilvermoon · Desk, 1 h ago›");
    expect(within(button).getByText("Ayla").style.color).toBe("");
  });

  test("a row with a problem and a record: warning colours, its note, and it still opens", async () => {
    const record = makeRecord(1);
    shell.script("characters", { ok: [record] });
    const { onOpen } = show(makeStatus({ characters: [makeRow("Ayla-Silvermoon", { problem: "Too big to back up", note: "Too big to back up" })] }));
    await settle();
    const button = within(rowOf("Ayla-Silvermoon")).getByRole("button");
    expect(button.classList).toContain("bg-[#0f0d0a]");
    const note = within(button).getByText("Too big to back up");
    expect(note.classList).toContain("text-warn");
    fireEvent.click(button);
    expect(onOpen).toHaveBeenCalledWith(record);
  });

  test("no characters in Status: only the empty text, whatever the server holds", async () => {
    shell.script("characters", { ok: [makeRecord(1), beta(2)] });
    show(makeStatus());
    await settle();
    const list = screen.getByRole("list");
    expect(list.textContent).toBe("No characters yet. Log in to a character with the addon, then log out or type /reload.");
  });

  test("server records are shown as text", async () => {
    shell.script("characters", { ok: [makeRecord(1, { name: "<img src=x>", realm: "<b>Realm</b>", syncedFrom: "<i>PC</i>" })] });
    show(makeStatus({ characters: [makeRow("<img src=x>-<b>Realm</b>")] }));
    await settle();
    expect(document.querySelector("img:not([src=''])[src='x'], b, i")).toBeNull();
    expect(screen.getByText("<img src=x>")).toBeTruthy();
    expect(screen.getByText("<b>Realm</b> · <i>PC</i>, 1 h ago")).toBeTruthy();
  });

  test("the group: hidden at first, counted, shown and hidden again", async () => {
    shell.script("characters", { ok: [makeRecord(1), beta(2), stress(3)] });
    show(
      makeStatus({
        characters: [
          makeRow("Ayla-Silvermoon"),
          makeRow("Bram-Nightslayer", { problem: "Too big to back up", note: "Too big to back up" }),
          makeRow("Cyd-DEVURO EU Realm 2 PvP"),
        ],
      }),
    );
    await settle();
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Beta and stress test (2)");
    // A group row that needs attention stays out of sight too.
    expect(rowOf("Bram-Nightslayer")).toBeNull();
    fireEvent.click(screen.getByText("Show"));
    expect(within(rowOf("Bram-Nightslayer")).getByText("Beta")).toBeTruthy();
    expect(within(rowOf("Cyd-DEVURO EU Realm 2 PvP")).getByText("Test")).toBeTruthy();
    expect(within(rowOf("Ayla-Silvermoon")).queryByText(/^(Beta|Test)$/)).toBeNull();
    // Rows keep their order: the main list, the header, the group.
    expect([...document.querySelectorAll("[data-row]")].map((r) => r.getAttribute("data-row"))).toEqual([
      "Ayla-Silvermoon",
      "Bram-Nightslayer",
      "Cyd-DEVURO EU Realm 2 PvP",
    ]);
    fireEvent.click(screen.getByText("Hide"));
    expect(rowOf("Cyd-DEVURO EU Realm 2 PvP")).toBeNull();
  });

  test("remove all: one journey after another, stopping at the third refusal, reloading either way", async () => {
    const first = [beta(30), beta(4, { earlier: true }), stress(12), stress(100, { earlier: true }), makeRecord(1)];
    shell.script("characters", "hold").script("remove_character", "hold");
    show(makeStatus({ characters: [makeRow("Ayla-Silvermoon"), makeRow("Bram-Nightslayer")], lastSynced: 5 }));
    await answerCharacters(0, first);
    expect(screen.getByText("Beta and stress test (1)")).toBeTruthy();
    fireEvent.click(screen.getByText("Remove all"));
    expect(screen.queryByText("Remove all")).toBeNull();
    // The question counts the test characters among all records, Cyd included.
    expect(screen.getByText(removeAllQuestion(2))).toBeTruthy();
    fireEvent.click(screen.getByText("Remove"));
    const removals = () => shell.calls("remove_character");
    // Each call waits for the answer of the one before.
    for (const i of [0, 1, 2]) {
      await settle();
      expect(removals().map((m) => m.args.id)).toEqual([4, 12, 30].slice(0, i + 1));
      if (i < 2) await act(async () => shell.resolve(removals()[i], {}));
    }
    await act(async () => shell.reject(removals()[2], "the server is busy; trying again shortly"));
    await settle();
    expect(removals()).toHaveLength(3);
    expect(screen.getByText("Couldn't remove them all: the server is busy; trying again shortly").classList).toContain("text-warn");
    expect(screen.getByText(removeAllQuestion(2))).toBeTruthy();
    expect(shell.calls("characters")).toHaveLength(2);

    // Again over the reloaded records: the error clears as the run starts, and a good run
    // closes the question.
    await answerCharacters(1, [beta(30), stress(100, { earlier: true }), stress(12), makeRecord(1)]);
    fireEvent.click(screen.getByText("Remove"));
    expect(screen.queryByText(/^Couldn't remove them all/)).toBeNull();
    for (const i of [3, 4, 5]) {
      await settle();
      await act(async () => shell.resolve(removals()[i], {}));
    }
    await settle();
    expect(removals().map((m) => m.args.id)).toEqual([4, 12, 30, 12, 30, 100]);
    expect(screen.queryByText(/^Remove \d/)).toBeNull();
    expect(shell.calls("characters")).toHaveLength(3);
    // The rows whose records are gone fall back into the main list as plain rows.
    await answerCharacters(2, [makeRecord(1)]);
    expect(screen.queryByText(/^Beta and stress test/)).toBeNull();
    expect(within(rowOf("Bram-Nightslayer")).queryByRole("button")).toBeNull();
  });

  test("Cancel closes the question without removing anything", async () => {
    shell.script("characters", { ok: [beta(2)] });
    show(makeStatus({ characters: [makeRow("Bram-Nightslayer")] }));
    await settle();
    fireEvent.click(screen.getByText("Remove all"));
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.getByText("Remove all")).toBeTruthy();
    expect(shell.calls("remove_character")).toHaveLength(0);
  });

  test("a failed load keeps the rows and records and shows the error until the next good load", async () => {
    shell.script("characters", "hold");
    const status = makeStatus({ characters: [makeRow("Ayla-Silvermoon")], lastSynced: 1 });
    const { rerender } = show(status);
    await answerCharacters(0, [makeRecord(1)]);
    rerender(<CharactersView status={{ ...status, lastSynced: 2 }} onTab={() => {}} onOpen={() => {}} />);
    await act(async () => shell.reject(shell.calls("characters")[1], "couldn't reach the server: timed out"));
    expect(screen.getByText("Couldn't load from the server: couldn't reach the server: timed out")).toBeTruthy();
    expect(within(rowOf("Ayla-Silvermoon")).getByRole("button")).toBeTruthy();
    // The same lastSynced reads nothing again.
    rerender(<CharactersView status={{ ...status, lastSynced: 2 }} onTab={() => {}} onOpen={() => {}} />);
    expect(shell.calls("characters")).toHaveLength(2);
    rerender(<CharactersView status={{ ...status, lastSynced: 3 }} onTab={() => {}} onOpen={() => {}} />);
    await answerCharacters(2, [makeRecord(1)]);
    expect(screen.queryByText(/^Couldn't load from the server/)).toBeNull();
  });

  test("pause and resume send the opposite of Status without waiting; the label follows Status", async () => {
    shell.script("characters", "hold").script("set_paused", { err: "ignored" });
    const { rerender } = show(makeStatus());
    fireEvent.click(screen.getByText("Pause syncing"));
    await settle();
    expect(screen.getByText("Pause syncing")).toBeTruthy();
    rerender(<CharactersView status={makeStatus({ paused: true })} onTab={() => {}} onOpen={() => {}} />);
    fireEvent.click(screen.getByText("Resume syncing"));
    await settle();
    expect(shell.calls("set_paused").map((m) => m.args)).toEqual([{ paused: true }, { paused: false }]);
    expect(screen.queryByText(/ignored/)).toBeNull();
  });
});

describe("CharactersView on each new Status", () => {
  const rows = [makeRow("Ayla-Silvermoon"), makeRow("Bram-Silvermoon"), makeRow("Cyd-Silvermoon")];
  const records = [makeRecord(1), makeRecord(2, { name: "Bram", syncedAt: "2027-02-25T12:00:00Z" })];
  const rowsDrawn = () => vi.mocked(ClassAvatar).mock.calls.length;

  // The view with its records, then `next` in place of its Status `later` ms on; the
  // number of rows that `next` drew.
  async function redraw(next: Status, later = 0) {
    shell.script("characters", { ok: records });
    const onOpen = vi.fn();
    const first = makeStatus({ characters: rows, lastSynced: 7 });
    const view = render(<CharactersView status={first} onTab={() => {}} onOpen={onOpen} />);
    await settle();
    vi.mocked(ClassAvatar).mockClear();
    vi.setSystemTime(NOW + later);
    view.rerender(<CharactersView status={next} onTab={() => {}} onOpen={onOpen} />);
    return rowsDrawn();
  }

  test("an equal Status draws no row again and leaves every text as it was", async () => {
    const drawn = await redraw(makeStatus({ characters: structuredClone(rows), lastSynced: 7 }));
    expect(drawn).toBe(0);
    expect(rowOf("Ayla-Silvermoon").textContent).toBe("Level 60Ayla1d 3hSilvermoon · Desk, 1 h ago›");
    expect(rowOf("Cyd-Silvermoon").textContent).toBe("CydSilvermoonUp to date");
    expect(shell.calls("characters")).toHaveLength(1);
  });

  test.each<[string, string, Partial<Character>, string]>([
    ["a new note on a row without a record", "Cyd-Silvermoon", { note: "Backed up 2 min ago" }, "CydSilvermoonBacked up 2 min ago"],
    ["a problem on a row with a record", "Ayla-Silvermoon", { problem: "Too big to back up", note: "Too big to back up" }, "Level 60Ayla1d 3hToo big to back up›"],
    ["an addon update asked for", "Bram-Silvermoon", { updateAddon: true, note: "Update the addon" }, "Level 60Bram1d 3hUpdate the addon›"],
  ])("%s draws that row again, and only that row", async (_, key, change, text) => {
    const drawn = await redraw(
      makeStatus({ characters: rows.map((r) => (r.key === key ? { ...r, ...change } : { ...r })), lastSynced: 7 }),
    );
    expect(drawn).toBe(1);
    expect(rowOf(key).textContent).toBe(text);
  });

  test("a row that no longer needs attention loses the warning colours", async () => {
    shell.script("characters", { ok: records });
    const warned = rows.map((r, i) => (i === 0 ? { ...r, problem: "Too big to back up", note: "Too big to back up" } : r));
    const view = render(<CharactersView status={makeStatus({ characters: warned })} onTab={() => {}} onOpen={() => {}} />);
    await settle();
    expect(rowOf("Ayla-Silvermoon").firstElementChild!.classList).toContain("border-warn-line");
    view.rerender(<CharactersView status={makeStatus({ characters: rows })} onTab={() => {}} onOpen={() => {}} />);
    expect(rowOf("Ayla-Silvermoon").firstElementChild!.classList).toContain("border-line");
    expect(rowOf("Ayla-Silvermoon").textContent).toBe("Level 60Ayla1d 3hSilvermoon · Desk, 1 h ago›");
  });

  test("ages move on with the next Status, even an equal one, and only rows whose age changed are drawn", async () => {
    // Ayla's journey turns 2 h old; Bram's stays 4 days old.
    const drawn = await redraw(makeStatus({ characters: structuredClone(rows), lastSynced: 7 }), 60 * 60_000);
    expect(rowOf("Ayla-Silvermoon").textContent).toContain("Desk, 2 h ago");
    expect(rowOf("Bram-Silvermoon").textContent).toContain("Desk, 4 days ago");
    expect(drawn).toBe(1);
  });
});
