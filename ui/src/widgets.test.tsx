import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import type { ServerCharacter } from "./commands";
import { classTable } from "./format";
import {
  ActionButton,
  ClassAvatar,
  ConfirmPanel,
  SettingsCard,
  SettingsRow,
  SettingsSection,
  ToggleSwitch,
  classIcons,
} from "./widgets";

describe("ActionButton", () => {
  test("is a plain button unless the caller gives another type", () => {
    render(
      <form onSubmit={(e) => e.preventDefault()}>
        <ActionButton>Cancel</ActionButton>
        <ActionButton type="submit">Save</ActionButton>
      </form>,
    );
    expect(screen.getByText("Cancel").getAttribute("type")).toBe("button");
    expect(screen.getByText("Save").getAttribute("type")).toBe("submit");
  });

  test("a button inside a form does not submit it", () => {
    const submit = vi.fn((e: { preventDefault: () => void }) => e.preventDefault());
    const click = vi.fn();
    render(
      <form onSubmit={submit}>
        <ActionButton onClick={click}>Show</ActionButton>
      </form>,
    );
    fireEvent.click(screen.getByText("Show"));
    expect(click).toHaveBeenCalledOnce();
    expect(submit).not.toHaveBeenCalled();
  });

  test.each<[string, Parameters<typeof ActionButton>[0], Record<string, string>]>([
    ["standard", {}, { height: "36px", borderRadius: "9px", paddingLeft: "14px", fontSize: "13px" }],
    ["small", { size: "small" }, { height: "30px", borderRadius: "8px", paddingLeft: "12px", fontSize: "12px" }],
    ["compact", { size: "compact" }, { height: "26px", borderRadius: "8px", paddingLeft: "10px", fontSize: "12px" }],
    ["form", { size: "form" }, { height: "32px", borderRadius: "8px", paddingLeft: "12px", fontSize: "12px" }],
    ["wide", { size: "wide" }, { height: "40px", borderRadius: "10px", paddingLeft: "14px", fontSize: "14px" }],
    ["only height and radius replaced", { height: 44, radius: 12 }, { height: "44px", borderRadius: "12px", paddingLeft: "14px", fontSize: "13px" }],
  ])("%s size", (_, props, measures) => {
    render(<ActionButton {...props}>Go</ActionButton>);
    const style = screen.getByText("Go").style;
    for (const [k, v] of Object.entries(measures)) expect(style[k as keyof CSSStyleDeclaration]).toBe(v);
  });

  test.each<[string, Parameters<typeof ActionButton>[0], string[], string[]]>([
    ["outline", {}, ["border-outline", "text-text", "bg-panel"], ["bg-cream", "text-danger"]],
    ["cream", { look: "cream" }, ["bg-cream", "text-ink"], ["border", "bg-panel"]],
    ["danger replaces border and label", { danger: true }, ["border-danger-line", "text-danger"], ["border-outline", "text-text"]],
    ["wide stretches", { size: "wide" }, ["w-full"], []],
    ["pushed to the end", { place: "end" }, ["ml-auto"], ["w-full"]],
  ])("%s look", (_, props, present, absent) => {
    render(<ActionButton {...props}>Go</ActionButton>);
    const classes = screen.getByText("Go").classList;
    for (const c of present) expect(classes).toContain(c);
    for (const c of absent) expect(classes).not.toContain(c);
  });
});

describe("ConfirmPanel", () => {
  test.each([
    [false, "bg-cream", "text-danger"],
    [true, "text-danger", "bg-cream"],
  ])("danger %s: the yes button's look", (danger, has, hasNot) => {
    const onYes = vi.fn();
    const onNo = vi.fn();
    render(<ConfirmPanel question="Remove Ayla from the backup?" yes="Remove" danger={danger} onYes={onYes} onNo={onNo} />);
    const yes = screen.getByText("Remove");
    expect(yes.classList).toContain(has);
    expect(yes.classList).not.toContain(hasNot);
    fireEvent.click(yes);
    fireEvent.click(screen.getByText("Cancel"));
    expect(onYes).toHaveBeenCalledOnce();
    expect(onNo).toHaveBeenCalledOnce();
    expect(screen.getByText("Remove Ayla from the backup?").tagName).toBe("P");
  });
});

describe("ToggleSwitch in a settings row", () => {
  // The row as the account view builds it: a label for the title and description,
  // pointing at the switch.
  function Row({ on, onClick }: { on: boolean; onClick: () => void }) {
    return (
      <SettingsCard>
        <SettingsRow>
          <label htmlFor="login-switch" className="flex-1">
            <span>Start at login</span>
            <span>Stridewell runs in the tray.</span>
          </label>
          <ToggleSwitch id="login-switch" on={on} onClick={onClick} />
        </SettingsRow>
      </SettingsCard>
    );
  }

  test.each([
    ["the title", () => screen.getByText("Start at login")],
    ["the description", () => screen.getByText("Stridewell runs in the tray.")],
    ["the switch", () => screen.getByRole("switch")],
  ])("a click on %s sends exactly one action", (_, target) => {
    const onClick = vi.fn();
    render(<Row on={false} onClick={onClick} />);
    fireEvent.click(target());
    expect(onClick).toHaveBeenCalledOnce();
  });

  test("the label names the switch, and the switch shows only the value it is given", () => {
    const onClick = vi.fn();
    const { rerender } = render(<Row on={false} onClick={onClick} />);
    const sw = screen.getByRole("switch", { name: /Start at login/ });
    expect(sw.getAttribute("type")).toBe("button");
    expect(sw.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(sw);
    // A refused command leaves the value, so the switch stays where it was.
    expect(sw.getAttribute("aria-checked")).toBe("false");
    rerender(<Row on={true} onClick={onClick} />);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(sw.classList).toContain("bg-accent");
  });

  test("a view that flips its value on click moves the switch once per click", () => {
    function Live() {
      const [on, setOn] = useState(false);
      return <Row on={on} onClick={() => setOn((v) => !v)} />;
    }
    render(<Live />);
    fireEvent.click(screen.getByText("Start at login"));
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });
});

describe("ClassAvatar", () => {
  const c = (over: Partial<ServerCharacter>) => ({ class: "MAGE", level: 60, ...over }) as ServerCharacter;
  const badge = (container: HTMLElement) => container.querySelector(".rounded-full.bg-ink");

  test.each<[string, ServerCharacter | null, boolean, string | null]>([
    ["no character", null, false, null],
    ["a class and a level", c({}), true, "Level 60"],
    ["level 0 shows its badge", c({ level: 0 }), true, "Level 0"],
    ["no level, no badge", c({ level: null }), true, null],
    ["a null class keeps its badge", c({ class: null, level: 12 }), false, "Level 12"],
    ["an unknown class", c({ class: "DEATHKNIGHT" }), false, "Level 60"],
    ["a class named like an object key", c({ class: "constructor" }), false, "Level 60"],
  ])("%s", (_, character, picture, badgeText) => {
    const { container } = render(<ClassAvatar c={character} />);
    const img = container.querySelector("img");
    if (picture) {
      expect(img?.getAttribute("alt")).toBe("");
    } else {
      expect(img).toBeNull();
      expect(container.querySelector("[aria-hidden='true'].border-dashed")).not.toBeNull();
    }
    expect(badge(container)?.textContent ?? null).toBe(badgeText);
    if (badgeText) expect(badge(container)!.querySelector(".sr-only")?.textContent).toBe("Level ");
  });

  test("both sizes", () => {
    const { container, rerender } = render(<ClassAvatar c={c({})} />);
    expect(container.firstElementChild!.classList).toContain("size-[34px]");
    rerender(<ClassAvatar c={c({})} big />);
    expect(container.firstElementChild!.classList).toContain("size-11");
  });

  test("every class of the class table has a picture", () => {
    expect([...classIcons.keys()].sort()).toEqual([...classTable.keys()].sort());
  });
});

describe("settings blocks", () => {
  test("rows after the first carry the hairline; a section has a level-two title", () => {
    const { container } = render(
      <SettingsSection title="This PC">
        <SettingsCard>
          <SettingsRow>one</SettingsRow>
          <SettingsRow line>two</SettingsRow>
        </SettingsCard>
      </SettingsSection>,
    );
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("This PC");
    const card = container.querySelector(".border-line")!;
    const kids = [...card.children].map((el) => (el.classList.contains("bg-line-soft") ? "hairline" : el.textContent));
    expect(kids).toEqual(["one", "hairline", "two"]);
  });
});
