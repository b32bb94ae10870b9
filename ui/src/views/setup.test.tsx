import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, test, vi } from "vitest";
import type { Folder, Status } from "../commands";
import { AppRoot } from "../root";
import { FakeShell } from "../testing/shell";
import { makeFolder, makeStatus, settle } from "../testing/records";
import { FogMap, SetupView, fogCells, setupState, snapMark } from "./setup";

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
});

const unlinked = (over: Partial<Status> = {}) => makeStatus({ linkedTo: null, pc: null, line: "Not linked", ...over });
const missing = (name: string, latest = "1.5.0") => makeFolder(name, "missing", { latest } as Partial<Folder>);
const current = (name: string) => makeFolder(name, "current");

describe("the steps follow Status", () => {
  type Row = [string, Partial<Status>, boolean, [string, string, string], string, string];
  // Each step as title and flags: d done, c current, - neither.
  test.each<Row>([
    ["no folders, not linked", { folders: [] }, false, ["WoW not found", "Link this PC", "Restart WoW once"], "---", "not linked"],
    ["only missing folders", { folders: [missing("_retail_"), missing("_classic_")] }, false, ["Install the addon", "Link this PC", "Restart WoW once"], "c--", "not linked"],
    ["one folder with the addon, one without", { folders: [current("_retail_"), missing("_classic_")] }, false, ["WoW found", "Link this PC", "Restart WoW once"], "dc-", "not linked"],
    ["a developer copy counts as present", { folders: [makeFolder("_retail_", "developer")] }, false, ["WoW found", "Link this PC", "Restart WoW once"], "dc-", "not linked"],
    ["after this view's install run", { folders: [current("_retail_")] }, true, ["Addon installed", "Link this PC", "Restart WoW once"], "dc-", "not linked"],
    ["the installed flag alone does not make a folder", { folders: [] }, true, ["WoW not found", "Link this PC", "Restart WoW once"], "---", "not linked"],
    ["linked", { folders: [current("_retail_")], linkedTo: "ayla#1234" }, false, ["WoW found", "Link this PC", "Restart WoW once"], "ddc", "linked"],
    ["an empty account name counts as linked", { folders: [current("_retail_")], linkedTo: "" }, false, ["WoW found", "Link this PC", "Restart WoW once"], "ddc", "linked"],
    ["linked without any folder", { folders: [], linkedTo: "ayla#1234" }, false, ["WoW not found", "Link this PC", "Restart WoW once"], "-dc", "linked"],
  ])("%s", (_, over, installed, titles, flags, link) => {
    const s = setupState(unlinked(over), installed);
    expect(s.steps.map((st) => st.title)).toEqual(titles);
    expect(s.steps.map((st) => (st.done ? "d" : st.current ? "c" : "-")).join("")).toBe(flags);
    expect(s.steps.map((st) => st.n)).toEqual([1, 2, 3]);
    expect(s.linked ? "linked" : "not linked").toBe(link);
  });

  test("the missing folders keep their list order", () => {
    const s = setupState(unlinked({ folders: [missing("_b_"), current("_a_"), missing("_c_")] }), false);
    expect(s.missing.map((f) => f.name)).toEqual(["_b_", "_c_"]);
  });
});

describe("the fog map", () => {
  const route = [
    [150, 190],
    [205, 150],
    [240, 118],
    [290, 104],
    [330, 70],
    [372, 52],
    [420, 20],
  ] as const;

  test("the header's grid: 51 lit, 79 edge and 247 fog cells, both marks on lit cells", () => {
    const cells = fogCells(400, 180, 14, [route]);
    expect([cells.lit.length, cells.edge.length, cells.fog.length]).toEqual([51, 79, 247]);
    const marks = [snapMark([240, 118], 14), snapMark([330, 70], 14)];
    expect(marks).toEqual([
      [245, 119],
      [329, 77],
    ]);
    for (const [x, y] of marks) expect(cells.lit).toContainEqual([x, y]);
  });

  test.each([
    ["below a half", 69, 63],
    ["exactly half way goes to the larger", 70, 77],
    ["above a half", 71, 77],
    ["on a centre", 7, 7],
  ])("a mark %s", (_, v, centre) => {
    expect(snapMark([v, v], 14)).toEqual([centre, centre]);
  });

  test.each<[string, [number, number][][]]>([
    ["no routes", []],
    ["a single point", [[[100, 100]]]],
  ])("%s: every cell is fog", (_, routes) => {
    const cells = fogCells(400, 180, 14, routes);
    expect([cells.lit.length, cells.edge.length, cells.fog.length]).toEqual([0, 0, 377]);
  });

  test("a route of two equal points still lights the cells around it", () => {
    const cells = fogCells(56, 56, 14, [
      [
        [21, 21],
        [21, 21],
      ],
    ]);
    expect(cells.lit).toContainEqual([21, 21]);
  });

  test("draws the pattern, one dot per edge and lit cell and a ring and dot per mark", () => {
    const { container } = render(<FogMap width={400} height={180} step={14} routes={[route]} marks={[[240, 118]]} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("viewBox")).toBe("0 0 400 180");
    expect(svg.querySelector("pattern")!.id).toBe("swl-fog-400-180-14");
    expect(svg.querySelector("rect")!.getAttribute("fill")).toBe("url(#swl-fog-400-180-14)");
    const radius = (r: string) => svg.querySelectorAll(`circle[r="${r}"]`).length;
    expect([radius("1.1"), radius("1.4"), radius("1.8"), radius("8"), radius("3")]).toEqual([1, 79, 51, 1, 1]);
    const ring = svg.querySelector('circle[r="8"]')!;
    expect([ring.getAttribute("cx"), ring.getAttribute("cy"), ring.getAttribute("fill")]).toEqual(["245", "119", "none"]);
  });

  test("without routes only the pattern and the marks are drawn", () => {
    const { container } = render(<FogMap width={400} height={180} step={14} routes={[]} marks={[[240, 118]]} />);
    expect(container.querySelectorAll("circle").length).toBe(3);
  });
});

const step = (n: number) => document.querySelector(`[data-step="${n}"]`) as HTMLElement;
const marker = (n: number) => step(n).firstElementChild as HTMLElement;

describe("SetupView", () => {
  test("no folders and not linked: numbers in faint, muted titles, hints only", () => {
    shell.script("host_name", "hold");
    render(<SetupView status={unlinked()} onDone={() => {}} />);
    for (const n of [1, 2, 3]) {
      expect(marker(n).textContent).toBe(String(n));
      expect(marker(n).classList).toContain("text-faint");
      expect(step(n).querySelector("p")!.classList).toContain("text-muted");
    }
    expect(screen.getByText("Install the Stridewell addon first, or show us where WoW is.")).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.queryByText("Link this PC", { selector: "button" })).toBeNull();
    expect(screen.queryByText("Done")).toBeNull();
  });

  test("cards: a missing folder beside an installed one gets its own button, which installs it alone", async () => {
    shell.script("host_name", "hold").script("install_addon", { ok: null });
    const folders = [
      makeFolder("_retail_", "current", { addon: "1.4.0" }),
      missing("_classic_ptr_"),
      makeFolder("_classic_era_", "failed", { addon: null }),
    ];
    render(<SetupView status={unlinked({ folders })} onDone={() => {}} />);
    expect(marker(1).textContent).toBe("✓");
    expect(screen.getByText("Retail").parentElement!.textContent).toBe("RetailAddon 1.4.0");
    expect(screen.getByText("Classic Era").parentElement!.textContent).toBe("Classic EraDeveloper addon");
    expect(screen.getAllByText("/home/ayla/Games/World of Warcraft")).toHaveLength(3);
    expect(screen.queryByText(/^Install Stridewell/)).toBeNull();
    expect(screen.getAllByText("Install the addon")).toHaveLength(1);
    fireEvent.click(screen.getByText("Install the addon"));
    await settle();
    expect(shell.calls("install_addon").map((m) => m.args)).toEqual([{ path: folders[1].path }]);
    expect(step(1).querySelector("p")!.textContent).toBe("Addon installed");
  });

  test("the install run goes one folder at a time and stops at the first refusal", async () => {
    shell.script("host_name", "hold").script("install_addon", "hold");
    const folders = [missing("_retail_", "1.5.0"), missing("_classic_", "1.5.1"), missing("_classic_era_", "1.5.2")];
    const { rerender } = render(<SetupView status={unlinked({ folders })} onDone={() => {}} />);
    expect(screen.getByText("Retail").parentElement!.textContent).toBe("RetailNo addon yet");
    expect(screen.getByText("Puts the addon in this game's AddOns folder. It keeps itself up to date after that.")).toBeTruthy();
    fireEvent.click(screen.getByText("Install Stridewell 1.5.0"));
    await settle();
    expect(shell.calls("install_addon").map((m) => m.args.path)).toEqual([folders[0].path]);
    await act(async () => shell.resolve(shell.calls("install_addon")[0], null));
    // Status shows the first installed while the run goes on: the large button gives way.
    const after = [current("_retail_"), folders[1], folders[2]];
    rerender(<SetupView status={unlinked({ folders: after })} onDone={() => {}} />);
    expect(screen.queryByText(/^Install Stridewell/)).toBeNull();
    expect(screen.getAllByText("Install the addon")).toHaveLength(2);
    expect(shell.calls("install_addon").map((m) => m.args.path)).toEqual([folders[0].path, folders[1].path]);
    await act(async () => shell.reject(shell.calls("install_addon")[1], "the addon hasn't downloaded yet; try again in a minute"));
    await settle();
    expect(shell.calls("install_addon")).toHaveLength(2);
    expect(screen.getByText("Couldn't install the addon: the addon hasn't downloaded yet; try again in a minute").classList).toContain("text-warn");
    // The run failed, so the step does not claim the install.
    expect(step(1).querySelector("p")!.textContent).toBe("WoW found");

    // The next run clears the error as it starts.
    fireEvent.click(screen.getAllByText("Install the addon")[0]);
    expect(screen.queryByText(/^Couldn't install the addon/)).toBeNull();
  });

  test("the host name fills only an empty field", async () => {
    shell.script("host_name", "hold");
    const status = unlinked({ folders: [current("_retail_")] });
    const { unmount } = render(<SetupView status={status} onDone={() => {}} />);
    const field = screen.getByLabelText("This PC's name") as HTMLInputElement;
    expect(field.maxLength).toBe(40);
    expect(field.getAttribute("autocomplete")).toBe("off");
    fireEvent.change(field, { target: { value: "Den" } });
    await act(async () => shell.resolve(shell.calls("host_name")[0], "ayla-desktop"));
    expect(field.value).toBe("Den");
    unmount();

    // Typed and cleared again before the answer: the answer fills it.
    render(<SetupView status={status} onDone={() => {}} />);
    const again = screen.getByLabelText("This PC's name") as HTMLInputElement;
    fireEvent.change(again, { target: { value: "x" } });
    fireEvent.change(again, { target: { value: "" } });
    await act(async () => shell.resolve(shell.calls("host_name")[1], "ayla-desktop"));
    expect(again.value).toBe("ayla-desktop");
  });

  test("a refused host name leaves the field empty and shows nothing", async () => {
    shell.script("host_name", { err: "no host" });
    render(<SetupView status={unlinked({ folders: [current("_retail_")] })} onDone={() => {}} />);
    await settle();
    expect((screen.getByLabelText("This PC's name") as HTMLInputElement).value).toBe("");
    expect(screen.queryByText(/no host/)).toBeNull();
  });

  test("the field belongs to no form: Enter links nothing", async () => {
    shell.script("host_name", { ok: "ayla-desktop" });
    render(<SetupView status={unlinked({ folders: [current("_retail_")] })} onDone={() => {}} />);
    await settle();
    const field = screen.getByLabelText("This PC's name");
    expect(field.closest("form")).toBeNull();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(shell.calls("link")).toHaveLength(0);
  });

  test("a pending code while no folder has the addon: step 2 shows only its text", () => {
    shell.script("host_name", "hold");
    render(<SetupView status={unlinked({ folders: [missing("_retail_")], linkCode: "ABCD-EFGH", linkUrl: "https://x/y" })} onDone={() => {}} />);
    expect(screen.queryByText(/Waiting for your browser/)).toBeNull();
    expect(screen.queryByText("Start over")).toBeNull();
  });

  test("the problem line shows the first problem; the footer picks a folder without waiting", async () => {
    shell.script("host_name", "hold").script("pick_folder", { err: "no dialog" });
    render(<SetupView status={unlinked({ problems: ["No WoW game folder with Stridewell in /tmp. Pick the World of Warcraft folder itself.", "second"] })} onDone={() => {}} />);
    expect(screen.getByText("No WoW game folder with Stridewell in /tmp. Pick the World of Warcraft folder itself.")).toBeTruthy();
    expect(screen.queryByText("second")).toBeNull();
    expect(screen.getByText("Free · works offline")).toBeTruthy();
    fireEvent.click(screen.getByText("Add a game folder…"));
    await settle();
    expect(shell.calls("pick_folder")).toHaveLength(1);
    expect(screen.queryByText(/no dialog/)).toBeNull();
  });

  test("Done ends setup after a refused start at login too", async () => {
    shell.script("host_name", "hold").script("set_starts_at_login", "hold");
    const onDone = vi.fn();
    render(<SetupView status={makeStatus({ folders: [current("_retail_")] })} onDone={onDone} />);
    expect(screen.getByText("Linked to ayla#1234.")).toBeTruthy();
    fireEvent.click(screen.getByText("Done"));
    await settle();
    expect(shell.calls("set_starts_at_login").map((m) => m.args)).toEqual([{ on: true }]);
    expect(onDone).not.toHaveBeenCalled();
    await act(async () => shell.reject(shell.calls("set_starts_at_login")[0], "no autostart here"));
    expect(onDone).toHaveBeenCalledOnce();
  });
});

describe("a link attempt from start to finish", () => {
  test("code shown, start over, linked, Done", async () => {
    shell.script("host_name", { ok: "ayla-desktop" }).script("link", { ok: null }).script("characters", "hold");
    shell.script("set_starts_at_login", "hold");
    const folders = [current("_retail_")];
    shell.script("status", { ok: unlinked({ folders }) });
    render(<AppRoot />);
    await settle();
    const field = screen.getByLabelText("This PC's name") as HTMLInputElement;
    expect(field.value).toBe("ayla-desktop");
    // Sent as typed; trimming is the app's.
    fireEvent.change(field, { target: { value: " Den PC " } });
    fireEvent.click(screen.getByRole("button", { name: "Link this PC" }));
    expect(shell.calls("link").map((m) => m.args)).toEqual([{ name: " Den PC " }]);

    // The code arrives; a code and an address that look like markup stay text.
    const code = "<b>WXYZ</b>";
    const url = "https://sync.example/link?c=<i>1</i>";
    await act(async () => shell.emit("status", unlinked({ folders, linkCode: code, linkUrl: url })));
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(document.querySelector("b, i, a")).toBeNull();
    const codeLine = screen.getByText(code);
    expect(codeLine.classList).toContain("font-mono");
    expect(codeLine.parentElement!.textContent).toBe(`Waiting for your browser. Your code: ${code}`);
    const urlLine = screen.getByText(url).parentElement!;
    expect(urlLine.textContent).toBe(`No browser? Open ${url}`);
    expect(urlLine.classList).toContain("select-text");
    expect(codeLine.parentElement!.classList).not.toContain("select-text");

    // Start over: a new attempt with the same name; the old code stays until replaced.
    fireEvent.click(screen.getByText("Start over"));
    expect(shell.calls("link").map((m) => m.args)).toEqual([{ name: " Den PC " }, { name: " Den PC " }]);
    expect(screen.getByText(code)).toBeTruthy();

    // Approved: the code goes first, then the account arrives; setup stays up.
    await act(async () => shell.emit("status", unlinked({ folders })));
    expect(screen.getByLabelText("This PC's name")).toBeTruthy();
    await act(async () => shell.emit("status", makeStatus({ folders })));
    expect(screen.getByText("Linked to ayla#1234.")).toBeTruthy();
    expect(marker(2).textContent).toBe("✓");
    expect(marker(3).classList).toContain("border-text");
    expect(screen.getByText("Set up Stridewell")).toBeTruthy();

    fireEvent.click(screen.getByText("Done"));
    await settle();
    expect(shell.calls("set_starts_at_login").map((m) => m.args)).toEqual([{ on: true }]);
    expect(screen.getByText("Set up Stridewell")).toBeTruthy();
    await act(async () => shell.resolve(shell.calls("set_starts_at_login")[0], null));
    expect(screen.queryByText("Set up Stridewell")).toBeNull();
    expect(screen.getByRole("tablist")).toBeTruthy();
    expect(shell.commandOrder()).toEqual([
      "status",
      "host_name",
      "link",
      "link",
      "set_starts_at_login",
      "characters",
    ]);
  });
});
