import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { JourneyVersion, ServerCharacter, Status } from "../commands";
import { FakeShell } from "../testing/shell";
import { makeRecord, makeStatus, makeVersion, settle } from "../testing/records";
import { CharacterView, earlierJourneys } from "./character";

const NOW = Date.parse("2027-03-01T12:00:00Z");

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

const opened = makeRecord(40, { name: "Ayla", realm: "Silvermoon", game: "_classic_era_", class: "MAGE", played: 97200 });
const earlierOf = (id: number, over: Partial<ServerCharacter> = {}) => makeRecord(id, { earlier: true, ...over });

describe("earlier journeys", () => {
  test("only earlier records of the same flavour, realm and name, highest id first", () => {
    const records = [
      earlierOf(9),
      earlierOf(100),
      earlierOf(10),
      opened,
      earlierOf(11, { game: "_classic_beta_" }),
      earlierOf(12, { realm: "Nightslayer" }),
      earlierOf(13, { name: "Bram" }),
      makeRecord(14, { earlier: false }),
    ];
    expect(earlierJourneys(opened, records).map((r) => r.id)).toEqual([100, 10, 9]);
    expect(earlierJourneys(opened, null)).toEqual([]);
  });
});

function show(over: Partial<Status> = {}, character = opened) {
  const onBack = vi.fn();
  const status = makeStatus({ lastSynced: 10, ...over });
  const view = render(<CharacterView status={status} character={character} onBack={onBack} />);
  const again = (next: Partial<Status>) =>
    view.rerender(<CharacterView status={{ ...status, ...next }} character={character} onBack={onBack} />);
  return { onBack, again };
}

const answer = (cmd: string, index: number, value: unknown) =>
  act(async () => shell.resolve(shell.calls(cmd)[index], value));
const refuse = (cmd: string, index: number, text: string) =>
  act(async () => shell.reject(shell.calls(cmd)[index], text));
const entry = (id: number) => document.querySelector(`[data-version="${id}"]`) as HTMLElement;
const earlierItem = (id: number) => document.querySelector(`[data-earlier="${id}"]`) as HTMLElement;
const errorLine = () => screen.getByText("History").nextElementSibling as HTMLElement;

const history: JourneyVersion[] = [
  makeVersion(7, { current: true, createdAt: "2027-03-01T11:00:00Z", from: "Desk", level: 60 }),
  makeVersion(5, { createdAt: "2027-02-28T21:30:00Z", kind: "restore", restoredFrom: { createdAt: "2027-02-01T09:05:00Z" }, level: 58 }),
  makeVersion(3, { createdAt: "2026-12-24T08:00:00Z", from: null, level: null }),
];

describe("CharacterView", () => {
  test("header from the record as opened; history in answer order; the current entry offers nothing", async () => {
    shell.script("versions", "hold").script("characters", "hold");
    const { again } = show();
    expect(shell.calls("versions").map((m) => m.args)).toEqual([{ id: 40 }]);
    expect(shell.calls("characters")).toHaveLength(1);
    const heading = screen.getByRole("heading", { level: 1 });
    expect(heading.textContent).toBe("Ayla");
    expect(heading.style.color).toBe("rgb(63, 199, 235)");
    expect(screen.getByText("Mage · Silvermoon · 1d 3h played")).toBeTruthy();
    // Nothing before the answers, and no loading text.
    expect(screen.getByRole("list").childElementCount).toBe(0);
    expect(screen.queryByText("Earlier journeys")).toBeNull();

    await answer("versions", 0, history);
    expect([...document.querySelectorAll("[data-version]")].map((e) => e.textContent)).toEqual([
      "Today, 11:00CurrentFrom Desk · level 60",
      "Yesterday, 21:30Restored to 1 Feb, 09:05 · level 58Restore",
      "24 Dec 2026, 08:00MergedRestore",
    ]);
    expect(within(entry(7)).queryByRole("button")).toBeNull();

    // New server data and a sync pass reload both lists but leave the header alone.
    await answer("characters", 0, [makeRecord(40, { name: "Ayla", level: 61, class: "PRIEST", played: 10 })]);
    again({ lastSynced: 11 });
    expect(shell.calls("versions")).toHaveLength(2);
    expect(shell.calls("characters")).toHaveLength(2);
    expect(screen.getByText("Mage · Silvermoon · 1d 3h played")).toBeTruthy();
    expect(heading.style.color).toBe("rgb(63, 199, 235)");
  });

  test.each<[string, JourneyVersion[], string[]]>([
    ["no entry is current: every entry restores", [makeVersion(1), makeVersion(2)], ["Restore", "Restore"]],
    ["two current entries: both say so", [makeVersion(1, { current: true }), makeVersion(2, { current: true })], ["Current", "Current"]],
    ["an empty history", [], []],
  ])("%s", async (_, answerList, marks) => {
    shell.script("versions", { ok: answerList }).script("characters", { ok: [] });
    show();
    await settle();
    expect(screen.getByText("History")).toBeTruthy();
    const items = [...screen.getByRole("list").children];
    expect(items.map((li) => (within(li as HTMLElement).queryByText("Current") ? "Current" : "Restore"))).toEqual(marks);
  });

  test("restore, refused then granted", async () => {
    shell.script("versions", "hold").script("characters", { ok: [] }).script("restore", "hold");
    show();
    await answer("versions", 0, history);
    fireEvent.click(within(entry(5)).getByText("Restore"));
    const box = entry(5);
    expect(within(box).getByText("Yesterday, 21:30")).toBeTruthy();
    expect(
      within(box).getByText(
        "Go back to this version? Ayla's journey on each PC changes at its next login. The current version stays in this list, so you can switch back.",
      ),
    ).toBeTruthy();
    fireEvent.click(within(box).getByText("Restore this version"));
    expect(shell.calls("restore").map((m) => m.args)).toEqual([{ id: 40, version: 5 }]);
    await refuse("restore", 0, "the server answered 409: that version is gone");
    expect(errorLine().textContent).toBe("Couldn't restore: the server answered 409: that version is gone");
    expect(errorLine().classList).toContain("text-warn");
    // The question stays; the next try clears the error as it starts.
    fireEvent.click(within(entry(5)).getByText("Restore this version"));
    expect(screen.queryByText(/^Couldn't restore/)).toBeNull();
    await answer("restore", 1, { ok: true });
    expect(within(entry(5)).queryByText("Restore this version")).toBeNull();
    expect(within(entry(5)).getByText("Restore")).toBeTruthy();
    expect(shell.calls("versions")).toHaveLength(2);
  });

  test("a restore error stands in place of a load error; the load error shows while no action error is set", async () => {
    shell.script("versions", "hold").script("characters", { ok: [] }).script("restore", { err: "this PC isn't linked" });
    const { again } = show();
    await answer("versions", 0, history);
    again({ lastSynced: 11 });
    await refuse("versions", 1, "the server is busy; trying again shortly");
    expect(errorLine().textContent).toBe("Couldn't load the history: the server is busy; trying again shortly");
    // The last list stays.
    expect(entry(7)).toBeTruthy();
    fireEvent.click(within(entry(3)).getByText("Restore"));
    fireEvent.click(screen.getByText("Restore this version"));
    await settle();
    expect(errorLine().textContent).toBe("Couldn't restore: this PC isn't linked");
    expect(screen.getAllByText(/^Couldn't/)).toHaveLength(1);
  });

  test("opening a second restore question closes the first", async () => {
    shell.script("versions", { ok: history }).script("characters", { ok: [] });
    show();
    await settle();
    fireEvent.click(within(entry(5)).getByText("Restore"));
    fireEvent.click(within(entry(3)).getByText("Restore"));
    expect(screen.getAllByText("Restore this version")).toHaveLength(1);
    expect(within(entry(3)).getByText("Restore this version")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByText("Restore this version")).toBeNull();
  });

  test("earlier journeys: listed newest first; removing one keeps the detail and reloads the records", async () => {
    const records = [opened, earlierOf(21, { level: null, lastPlayedAt: null }), earlierOf(30, { level: 12, lastPlayedAt: "2027-02-27T12:00:00Z" })];
    shell.script("versions", { ok: [] }).script("characters", "hold").script("remove_character", "hold");
    const { onBack } = show();
    await answer("characters", 0, records);
    expect(screen.getByText("Earlier journeys")).toBeTruthy();
    expect([...document.querySelectorAll("[data-earlier]")].map((e) => e.textContent)).toEqual([
      "Level 12 · last played 2 days agoRemove",
      "An earlier journeyRemove",
    ]);
    fireEvent.click(within(earlierItem(21)).getByText("Remove"));
    expect(within(earlierItem(21)).getByText("Removes this earlier journey of Ayla from the backup. It can't be brought back.")).toBeTruthy();
    fireEvent.click(within(earlierItem(21)).getByText("Remove from backup"));
    expect(shell.calls("remove_character").map((m) => m.args)).toEqual([{ id: 21 }]);
    await refuse("remove_character", 0, "the server is busy; trying again shortly");
    expect(errorLine().textContent).toBe("Couldn't remove: the server is busy; trying again shortly");
    fireEvent.click(within(earlierItem(21)).getByText("Remove from backup"));
    await answer("remove_character", 1, {});
    expect(onBack).not.toHaveBeenCalled();
    expect(shell.calls("characters")).toHaveLength(2);
    expect(screen.queryByText(/^Couldn't/)).toBeNull();
    // The item leaves with the next answer.
    await answer("characters", 1, [opened, records[2]]);
    expect(earlierItem(21)).toBeNull();
    expect(earlierItem(30)).toBeTruthy();
  });

  test("a failed records load shows nothing and keeps the earlier journeys it had", async () => {
    shell.script("versions", { ok: [] }).script("characters", "hold");
    const { again } = show();
    await refuse("characters", 0, "the server is busy; trying again shortly");
    expect(screen.queryByText("Earlier journeys")).toBeNull();
    expect(screen.queryByText(/busy/)).toBeNull();
    again({ lastSynced: 11 });
    await answer("characters", 1, [earlierOf(5)]);
    again({ lastSynced: 12 });
    await refuse("characters", 2, "the server is busy; trying again shortly");
    expect(earlierItem(5)).toBeTruthy();
    expect(screen.queryByText(/busy/)).toBeNull();
  });

  test("removing the record itself returns to the list; a refusal keeps the question", async () => {
    shell.script("versions", { ok: history }).script("characters", { ok: [] }).script("remove_character", "hold");
    const { onBack } = show();
    await settle();
    fireEvent.click(screen.getByText("Remove from backup"));
    const question =
      "Removes Ayla's journey from the backup. Journeys on your PCs stay. If you play Ayla again, its journey is backed up again from that PC.";
    expect(screen.getByText(question)).toBeTruthy();
    // A restore question may stand beside it; confirming one leaves the other.
    fireEvent.click(within(entry(5)).getByText("Restore"));
    fireEvent.click(screen.getAllByText("Remove from backup")[0]);
    expect(shell.calls("remove_character").map((m) => m.args)).toEqual([{ id: 40 }]);
    await refuse("remove_character", 0, "this PC isn't linked");
    expect(errorLine().textContent).toBe("Couldn't remove: this PC isn't linked");
    expect(screen.getByText(question)).toBeTruthy();
    expect(screen.getByText("Restore this version")).toBeTruthy();
    fireEvent.click(screen.getAllByText("Remove from backup")[0]);
    await answer("remove_character", 1, {});
    expect(onBack).toHaveBeenCalledOnce();
    expect(screen.getByText("Restore this version")).toBeTruthy();
  });

  test("the back control", () => {
    shell.script("versions", "hold").script("characters", "hold");
    const { onBack } = show();
    fireEvent.click(screen.getByText("‹ Characters"));
    expect(onBack).toHaveBeenCalledOnce();
  });

  test("server records are shown as text", async () => {
    const odd = makeRecord(40, { name: "<b>Ayla</b>", realm: "<i>Realm</i>" });
    shell.script("versions", { ok: [makeVersion(1, { from: "<script>x</script>" })] }).script("characters", { ok: [] });
    show({}, odd);
    await settle();
    expect(document.querySelector("b, i, script")).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("<b>Ayla</b>");
    expect(screen.getByText("From <script>x</script> · level 60")).toBeTruthy();
  });
});
