import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { AccountDevice, Status, UpdateState } from "../commands";
import { FakeShell } from "../testing/shell";
import { makeDevice, makeFolder, makeStatus, settle } from "../testing/records";
import {
  AccountView,
  characterCount,
  deviceRowMode,
  isThisPc,
  loginPlace,
  versionAction,
  type Confirming,
  type Renaming,
} from "./account";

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

describe("row modes", () => {
  const pc = makeDevice("d2");
  test.each<[string, Renaming | null, Confirming, "rename" | "confirm" | "plain"]>([
    ["nothing open", null, null, "plain"],
    ["its rename form", { id: "d2", name: "x" }, null, "rename"],
    ["its unlink question", null, { pc: "d2" }, "confirm"],
    ["the form wins over the question", { id: "d2", name: "x" }, { pc: "d2" }, "rename"],
    ["another PC's form", { id: "d3", name: "x" }, { pc: "d3" }, "plain"],
    ["this PC's unlink question", null, "unlink", "plain"],
    ["the deletion question", null, "delete", "plain"],
  ])("%s", (_, renaming, confirming, mode) => {
    expect(deviceRowMode(pc, renaming, confirming)).toBe(mode);
  });

  test.each<[string, string | null, boolean]>([
    ["the same id", "d2", true],
    ["another id", "d1", false],
    ["ids differ in case", "D2", false],
    ["no pc", null, false],
  ])("this PC: %s", (_, pcId, yes) => {
    expect(isThisPc(pc, pcId)).toBe(yes);
  });

  test.each([
    [0, "0 characters"],
    [1, "1 character"],
    [2, "2 characters"],
  ])("%i characters", (n, text) => {
    expect(characterCount(n)).toBe(text);
  });

  test.each<[UpdateState, string]>([
    [{ state: "none" }, "Check now"],
    [{ state: "ready", version: "0.2.0" }, "Restart now"],
    [{ state: "updated", version: "0.1.18", at: 1 }, "Check now"],
    [{ state: "failed", why: "the signature doesn't match" }, "Check now"],
  ])("version button for %o", (update, label) => {
    expect(versionAction(update)).toBe(label);
  });

  test.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "menu bar"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "tray"],
  ])("start at login's place for %s", (ua, where) => {
    expect(loginPlace(ua)).toBe(where);
  });
});

// ---- the view ----------------------------------------------------------------------------

const desk = makeDevice("d1", { name: "Desk", platform: "linux", lastSeenAt: "2027-03-01T11:59:30Z" });
const laptop = makeDevice("d2", { name: "Laptop", platform: "windows", appVersion: null, addonVersion: "", lastSeenAt: null });

function show(over: Partial<Status> = {}, script: { devices?: AccountDevice[] | "hold"; starts?: boolean | "hold" } = {}) {
  const { devices = [desk, laptop], starts = false } = script;
  shell.script("devices", devices === "hold" ? "hold" : { ok: devices });
  shell.script("autostart.is_enabled", starts === "hold" ? "hold" : { ok: starts });
  const onTab = vi.fn();
  const status = makeStatus(over);
  const view = render(<AccountView status={status} onTab={onTab} />);
  const again = (next: Partial<Status>) => view.rerender(<AccountView status={{ ...status, ...next }} onTab={onTab} />);
  return { ...view, onTab, again };
}

const section = (title: string) => screen.getByRole("heading", { level: 2, name: title }).parentElement as HTMLElement;
const card = (title: string) => section(title).querySelector(".rounded-\\[10px\\]") as HTMLElement;
const rowOf = (text: string) => screen.getByText(text).closest(".px-3\\.5") as HTMLElement;
/** Every line in the warning colour, as [section title, text]. */
const warnings = () =>
  [...document.querySelectorAll("p.text-warn")].map((p) => [p.closest("section")!.querySelector("h2")!.textContent, p.textContent]);
const answer = (cmd: string, index: number, value: unknown) => act(async () => shell.resolve(shell.calls(cmd)[index], value));
const refuse = (cmd: string, index: number, text: string) => act(async () => shell.reject(shell.calls(cmd)[index], text));

describe("Your PCs", () => {
  test("Loading… until the list comes; this PC is tagged and cannot be unlinked here", async () => {
    show({ pc: "d1" }, { devices: "hold" });
    expect(screen.getByText("Account").getAttribute("aria-selected")).toBe("true");
    expect(card("Your PCs").textContent).toBe("Loading…");
    await answer("devices", 0, [desk, laptop]);
    expect(rowOf("Desk").textContent).toBe("DeskThis PCLinux · app 0.1.18 · addon 1.4.0 · nowRename");
    expect(rowOf("Laptop").textContent).toBe("LaptopWindows · never seenRenameUnlink");
    expect(screen.getByText("This PC", { selector: "span" }).classList).toContain("text-accent");
    expect(screen.getByText("Unlinking a PC stops it syncing at once. Its journeys stay on it and on the server.")).toBeTruthy();
  });

  test("without a pc of its own every PC can be unlinked and none is tagged", async () => {
    show({ pc: null });
    await settle();
    expect(screen.queryByText("This PC", { selector: "span" })).toBeNull();
    expect(screen.getAllByText("Unlink", { selector: "button" })).toHaveLength(3);
  });

  test("an empty list shows the card with no row", async () => {
    show({}, { devices: [] });
    await settle();
    expect(card("Your PCs").childElementCount).toBe(0);
  });

  test("a first read that fails shows its error in the card; a later failure keeps the rows quietly", async () => {
    const { again } = show({ lastSynced: 1 }, { devices: "hold" });
    await refuse("devices", 0, "couldn't reach the server: timed out");
    expect(card("Your PCs").textContent).toBe("Couldn't load your PCs: couldn't reach the server: timed out");
    again({ lastSynced: 2 });
    await answer("devices", 1, [desk]);
    expect(rowOf("Desk")).toBeTruthy();
    again({ lastSynced: 3 });
    await refuse("devices", 2, "couldn't reach the server: timed out");
    expect(rowOf("Desk")).toBeTruthy();
    expect(screen.queryByText(/timed out/)).toBeNull();
  });

  test("names from the server are text", async () => {
    show({}, { devices: [makeDevice("d9", { name: "<img src=x onerror=alert(1)>", platform: "<b>os</b>" })] });
    await settle();
    expect(document.querySelector("img[src='x'], b")).toBeNull();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
  });

  test("rename with Enter: sent untrimmed, a refusal keeps the form, success closes it and reloads", async () => {
    shell.script("rename_device", "hold");
    show({ pc: "d1" });
    await settle();
    fireEvent.click(within(rowOf("Laptop")).getByText("Rename"));
    const field = screen.getByLabelText("PC name") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("Laptop");
    expect(field.maxLength).toBe(40);
    expect(field.getAttribute("autocomplete")).toBe("off");
    expect(screen.getByText("Windows · never seen")).toBeTruthy();
    fireEvent.change(field, { target: { value: " Den laptop " } });
    // Enter in a form's only field submits it through its submit button; jsdom does not
    // carry out that implicit submission, so it is asked for as the web view would.
    const save = screen.getByText("Save");
    expect(save.getAttribute("type")).toBe("submit");
    expect(field.form).toBe(save.closest("form"));
    fireEvent.keyDown(field, { key: "Enter" });
    act(() => field.form!.requestSubmit());
    expect(shell.calls("rename_device").map((m) => m.args)).toEqual([{ id: "d2", name: " Den laptop " }]);
    await refuse("rename_device", 0, "the server answered 400: name too long");
    expect(warnings()).toEqual([["Your PCs", "the server answered 400: name too long"]]);
    expect((screen.getByLabelText("PC name") as HTMLInputElement).value).toBe(" Den laptop ");

    // An empty name is sent as it is too.
    fireEvent.change(screen.getByLabelText("PC name"), { target: { value: "" } });
    fireEvent.click(screen.getByText("Save"));
    expect(warnings()).toEqual([]);
    expect(shell.calls("rename_device")[1].args).toEqual({ id: "d2", name: "" });
    await answer("rename_device", 1, {});
    expect(screen.queryByLabelText("PC name")).toBeNull();
    expect(shell.calls("devices")).toHaveLength(2);
    // The old name shows until the reloaded list arrives.
    expect(rowOf("Laptop")).toBeTruthy();
  });

  test("Rename on another PC moves the form and drops what was typed", async () => {
    show({ pc: "d1" });
    await settle();
    fireEvent.click(within(rowOf("Laptop")).getByText("Rename"));
    fireEvent.change(screen.getByLabelText("PC name"), { target: { value: "typed" } });
    fireEvent.click(within(rowOf("Desk")).getByText("Rename"));
    expect(screen.getAllByLabelText("PC name")).toHaveLength(1);
    expect((screen.getByLabelText("PC name") as HTMLInputElement).value).toBe("Desk");
    expect(rowOf("Laptop").textContent).toContain("Laptop");
  });

  test("unlinking another PC: the question, then the call, then the list again", async () => {
    shell.script("unlink_device", "hold");
    show({ pc: "d1" });
    await settle();
    fireEvent.click(within(rowOf("Laptop")).getByText("Unlink"));
    const question = "Unlink Laptop? It stops syncing at once. Its journeys stay on it and on the server.";
    expect(screen.getByText(question)).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByText(question)).toBeNull();
    fireEvent.click(within(rowOf("Laptop")).getByText("Unlink"));
    fireEvent.click(within(screen.getByText(question).parentElement!).getByText("Unlink"));
    expect(shell.calls("unlink_device").map((m) => m.args)).toEqual([{ id: "d2" }]);
    await refuse("unlink_device", 0, "no such PC");
    expect(warnings()).toEqual([["Your PCs", "no such PC"]]);
    expect(screen.getByText(question)).toBeTruthy();
    fireEvent.click(within(screen.getByText(question).parentElement!).getByText("Unlink"));
    await answer("unlink_device", 1, {});
    expect(screen.queryByText(question)).toBeNull();
    expect(shell.calls("devices")).toHaveLength(2);
  });
});

describe("Game folders", () => {
  const folders = [
    makeFolder("_retail_", "current", { characters: 1 }),
    makeFolder("_classic_", "missing", { characters: 0 }),
    makeFolder("_classic_era_", "behind", { characters: 0 }),
    makeFolder("_classic_ptr_", "failed", { characters: 3 }),
  ];
  const folder = (path: string) => document.querySelector(`[data-folder="${path}"]`) as HTMLElement;

  test("one card per folder: title, count or install, addon line with update, parent path", () => {
    show({ folders }, { devices: "hold" });
    expect([...document.querySelectorAll("[data-folder]")].map((f) => f.textContent)).toEqual([
      "Retail1 characterAddon 1.4.0/home/ayla/Games/World of Warcraft",
      "ClassicInstall the addonNo addon yet/home/ayla/Games/World of Warcraft",
      "Classic Era0 charactersAddon 1.4.0 · 1.5.0 is outUpdate/home/ayla/Games/World of Warcraft",
      "Classic PTR3 charactersCouldn't update the addon: the disk is full. Trying again in a few hours./home/ayla/Games/World of Warcraft",
    ]);
    expect(within(folder(folders[3].path)).getByText(/^Couldn't update the addon/).classList).toContain("text-warn");
    const parent = within(folder(folders[0].path)).getByText("/home/ayla/Games/World of Warcraft");
    expect(parent.getAttribute("title")).toBe(folders[0].path);
    // Long paths break where a word would overflow, not at every character.
    expect(parent.classList).toContain("wrap-anywhere");
    expect(parent.classList).not.toContain("break-all");
  });

  test("install and update go to their folder; a refusal shows bare under the cards", async () => {
    shell.script("install_addon", { err: "the addon hasn't downloaded yet; try again in a minute" }).script("update_addon", { ok: null });
    show({ folders: folders.slice(0, 3) }, { devices: "hold" });
    fireEvent.click(screen.getByText("Install the addon"));
    await settle();
    expect(shell.calls("install_addon").map((m) => m.args)).toEqual([{ path: folders[1].path }]);
    expect(warnings()).toEqual([["Game folders", "the addon hasn't downloaded yet; try again in a minute"]]);
    const slot = screen.getByText("the addon hasn't downloaded yet; try again in a minute");
    expect(slot.nextElementSibling!.textContent).toBe("Add a game folder…");
    fireEvent.click(screen.getByText("Update"));
    expect(warnings()).toEqual([]);
    await settle();
    expect(shell.calls("update_addon").map((m) => m.args)).toEqual([{ path: folders[2].path }]);
  });

  test("no folders: only the button; picking a folder leaves the error alone", async () => {
    shell.script("pick_folder", { err: "no dialog" }).script("set_addon_updates", { err: "the disk is full" });
    show({ folders: [] }, { devices: "hold" });
    expect(section("Game folders").textContent).toBe("Game foldersAdd a game folder…");
    fireEvent.click(screen.getByRole("switch", { name: /Keep the addon up to date/ }));
    await settle();
    fireEvent.click(screen.getByText("Add a game folder…"));
    await settle();
    expect(shell.calls("pick_folder")).toHaveLength(1);
    expect(warnings()).toEqual([["This PC", "Couldn't change it: the disk is full"]]);
  });
});

describe("This PC", () => {
  const loginSwitch = () => screen.getByRole("switch", { name: /Start at login/ });

  test("start at login shows the answer of the query after the change, also when the query fails", async () => {
    shell.script("set_starts_at_login", "hold");
    show({}, { devices: "hold", starts: "hold" });
    expect(screen.getByText("Opens hidden in the tray, so every session is backed up.")).toBeTruthy();
    expect(loginSwitch().getAttribute("aria-checked")).toBe("false");
    await answer("autostart.is_enabled", 0, false);

    // On: the change, then the query, whose answer moves the switch.
    fireEvent.click(loginSwitch());
    expect(shell.calls("set_starts_at_login").map((m) => m.args)).toEqual([{ on: true }]);
    expect(shell.calls("autostart.is_enabled")).toHaveLength(1);
    await answer("set_starts_at_login", 0, null);
    expect(shell.calls("autostart.is_enabled")).toHaveLength(2);
    expect(loginSwitch().getAttribute("aria-checked")).toBe("false");
    await answer("autostart.is_enabled", 1, true);
    expect(loginSwitch().getAttribute("aria-checked")).toBe("true");

    // Off: the change works but the query fails; the switch stays and the query's text shows.
    fireEvent.click(screen.getByText("Start at login"));
    expect(shell.calls("set_starts_at_login")[1].args).toEqual({ on: false });
    await answer("set_starts_at_login", 1, null);
    await refuse("autostart.is_enabled", 2, "the session bus went away");
    expect(loginSwitch().getAttribute("aria-checked")).toBe("true");
    expect(warnings()).toEqual([["This PC", "Couldn't change it: the session bus went away"]]);
    const line = screen.getByText("Couldn't change it: the session bus went away");
    expect(line.previousElementSibling!.textContent).toContain("Start at login");

    // A refused change asks nothing after it.
    fireEvent.click(loginSwitch());
    await refuse("set_starts_at_login", 2, "the autostart folder is read-only");
    await settle();
    expect(shell.calls("autostart.is_enabled")).toHaveLength(3);
    expect(warnings()).toEqual([["This PC", "Couldn't change it: the autostart folder is read-only"]]);
  });

  test("a failed query when shown leaves the switch off and shows nothing", async () => {
    shell.script("autostart.is_enabled", { err: "no facility" });
    shell.script("devices", "hold");
    render(<AccountView status={makeStatus()} onTab={() => {}} />);
    await settle();
    expect(loginSwitch().getAttribute("aria-checked")).toBe("false");
    expect(warnings()).toEqual([]);
  });

  test("automatic addon updates: the opposite of Status is sent and the switch follows Status alone", async () => {
    shell.script("set_addon_updates", "hold");
    const { again } = show({ addonUpdates: true }, { devices: "hold" });
    const sw = screen.getByRole("switch", { name: /Keep the addon up to date/ });
    expect(sw.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByText("New versions install while WoW is closed. A developer copy is never changed."));
    expect(shell.calls("set_addon_updates").map((m) => m.args)).toEqual([{ on: false }]);
    await answer("set_addon_updates", 0, null);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    again({ addonUpdates: false });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(sw);
    expect(shell.calls("set_addon_updates")[1].args).toEqual({ on: true });
    await refuse("set_addon_updates", 1, "Permission denied (os error 13)");
    expect(warnings()).toEqual([["This PC", "Couldn't change it: Permission denied (os error 13)"]]);
    expect(screen.getByText("Couldn't change it: Permission denied (os error 13)").previousElementSibling!.textContent).toContain(
      "Keep the addon up to date",
    );
  });

  test("check now, then restart once the download is ready", async () => {
    shell.script("check_update", "hold").script("install_update", "hold");
    const base = "Updates install by themselves while the window is closed.";
    const { again } = show({ update: { state: "none" } }, { devices: "hold" });
    expect(screen.getByText("Stridewell 0.1.18")).toBeTruthy();
    expect(screen.getByText(base)).toBeTruthy();
    fireEvent.click(screen.getByText("Check now"));
    await refuse("check_update", 0, "couldn't reach the update server");
    expect(warnings()).toEqual([["This PC", "Couldn't check: couldn't reach the update server"]]);
    fireEvent.click(screen.getByText("Check now"));
    expect(warnings()).toEqual([]);
    await answer("check_update", 1, null);
    expect(screen.getByText(`Up to date. ${base}`)).toBeTruthy();
    fireEvent.click(screen.getByText("Check now"));
    await answer("check_update", 2, "0.2.0");
    expect(screen.getByText("Version 0.2.0 is downloading. It installs when you close this window.")).toBeTruthy();

    again({ update: { state: "ready", version: "0.2.0" } });
    expect(screen.getByText("Version 0.2.0 is ready. It installs when you close this window.")).toBeTruthy();
    expect(screen.queryByText("Check now")).toBeNull();
    fireEvent.click(screen.getByText("Restart now"));
    expect(shell.calls("install_update")).toHaveLength(1);
    await refuse("install_update", 0, "no update to install");
    expect(warnings()).toEqual([["This PC", "Couldn't check: no update to install"]]);
    fireEvent.click(screen.getByText("Restart now"));
    await answer("install_update", 1, null);
    expect(warnings()).toEqual([]);
    // The button follows Status alone.
    expect(screen.getByText("Restart now")).toBeTruthy();
    expect(shell.commandOrder().filter((c) => c !== "devices")).toEqual([
      "check_update",
      "check_update",
      "check_update",
      "install_update",
      "install_update",
    ]);
  });

  test("unlinking this PC: the question stays after the call; a refusal shows under the card", async () => {
    shell.script("unlink", "hold");
    show({ linkedTo: "ayla#1234" }, { devices: "hold" });
    expect(screen.getByText("Linked to ayla#1234")).toBeTruthy();
    expect(screen.getByText("Unlink to stop syncing here.")).toBeTruthy();
    fireEvent.click(within(section("This PC")).getByText("Unlink"));
    const question = "Unlink this PC? Syncing stops here. Your journeys stay on this PC and on the server.";
    fireEvent.click(within(screen.getByText(question).parentElement!).getByText("Unlink"));
    expect(shell.calls("unlink")).toHaveLength(1);
    await refuse("unlink", 0, "Couldn't read the app's settings just now. Try again in a moment.");
    const slot = screen.getByText("Couldn't read the app's settings just now. Try again in a moment.");
    expect(slot.previousElementSibling).toBe(card("This PC"));
    fireEvent.click(within(screen.getByText(question).parentElement!).getByText("Unlink"));
    await answer("unlink", 1, null);
    expect(screen.getByText(question)).toBeTruthy();
  });
});

describe("Your data", () => {
  test("export answered true, then false", async () => {
    shell.script("export_data", "hold");
    show({}, { devices: "hold" });
    expect(screen.getByText("A zip with each character's newest journey.")).toBeTruthy();
    fireEvent.click(screen.getByText("Download"));
    await answer("export_data", 0, true);
    expect(screen.getByText("Saved.")).toBeTruthy();
    fireEvent.click(screen.getByText("Download"));
    await answer("export_data", 1, false);
    expect(screen.getByText("A zip with each character's newest journey.")).toBeTruthy();
    fireEvent.click(screen.getByText("Download"));
    await refuse("export_data", 2, "No space left on device (os error 28)");
    const slot = screen.getByText("No space left on device (os error 28)");
    expect(slot.previousElementSibling).toBe(card("Your data"));
    expect(warnings()).toEqual([["Your data", "No space left on device (os error 28)"]]);
  });

  test("deletion: a danger question, then the browser; a refusal keeps the question", async () => {
    shell.script("delete_account", "hold");
    show({}, { devices: "hold" });
    expect(screen.getByText("Removes your account and every journey from the server. Journeys on your PCs stay.")).toBeTruthy();
    const del = screen.getByText("Delete");
    expect(del.classList).toContain("text-danger");
    fireEvent.click(del);
    const question =
      "Delete your account and every journey on the server? You confirm in your browser, signed in with Battle.net. This can't be undone. Journeys on your PCs stay, and every PC stops syncing.";
    expect(screen.getByText(question)).toBeTruthy();
    const yes = screen.getByText("Continue in browser");
    expect(yes.classList).toContain("text-danger");
    expect(yes.classList).not.toContain("bg-cream");
    fireEvent.click(yes);
    expect(shell.calls("delete_account")).toHaveLength(1);
    await refuse("delete_account", 0, "no browser could be started");
    expect(warnings()).toEqual([["Your data", "no browser could be started"]]);
    expect(screen.getByText(question)).toBeTruthy();
    fireEvent.click(screen.getByText("Continue in browser"));
    await answer("delete_account", 1, null);
    expect(screen.queryByText(question)).toBeNull();
    expect(
      screen.getByText("Finish in your browser. Once it's deleted, this PC stops syncing and shows as unlinked within a few minutes."),
    ).toBeTruthy();
  });
});

describe("one error for the whole view", () => {
  test("opening and closing controls keep it; the next action clears it; one question at a time", async () => {
    shell.script("export_data", { err: "this PC isn't linked" }).script("check_update", "hold");
    show({ pc: "d1" });
    await settle();
    fireEvent.click(screen.getByText("Download"));
    await settle();
    fireEvent.click(within(rowOf("Laptop")).getByText("Unlink"));
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(within(rowOf("Laptop")).getByText("Rename"));
    fireEvent.click(screen.getByText("Delete"));
    expect(warnings()).toEqual([["Your data", "this PC isn't linked"]]);
    // Opening one question closes another; the rename form stays.
    fireEvent.click(within(section("This PC")).getByText("Unlink"));
    expect(screen.queryByText("Continue in browser")).toBeNull();
    expect(screen.getByLabelText("PC name")).toBeTruthy();
    fireEvent.click(screen.getByText("Check now"));
    expect(warnings()).toEqual([]);
  });

  test("a failure that lands after a later action started is the one shown", async () => {
    shell.script("export_data", "hold").script("check_update", "hold");
    show({}, { devices: "hold" });
    fireEvent.click(screen.getByText("Download"));
    fireEvent.click(screen.getByText("Check now"));
    await refuse("check_update", 0, "offline");
    await refuse("export_data", 0, "cancelled by the system");
    expect(warnings()).toEqual([["Your data", "cancelled by the system"]]);
  });

  test("leaving forgets the view's own values; coming back reads again", async () => {
    shell.script("export_data", { ok: true }).script("check_update", { ok: null });
    const { unmount } = show({}, { devices: "hold" });
    fireEvent.click(screen.getByText("Download"));
    fireEvent.click(screen.getByText("Check now"));
    await settle();
    expect(screen.getByText("Saved.")).toBeTruthy();
    unmount();
    render(<AccountView status={makeStatus()} onTab={() => {}} />);
    expect(screen.getByText("A zip with each character's newest journey.")).toBeTruthy();
    expect(screen.getByText("Updates install by themselves while the window is closed.")).toBeTruthy();
    expect(shell.calls("devices")).toHaveLength(2);
    expect(shell.calls("autostart.is_enabled")).toHaveLength(2);
  });
});
