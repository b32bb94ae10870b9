import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, test } from "vitest";
import { characters, versions } from "./commands";
import { runAction, useRemote } from "./remote";
import { FakeShell } from "./testing/shell";

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
});

// A view that reads the versions of one record, again whenever `synced` changes.
function Versions({ id, synced }: { id: number; synced: number | null }) {
  const { data, error, reload } = useRemote(() => versions(id), [id, synced]);
  return (
    <div>
      <p data-testid="data">{data === null ? "none" : JSON.stringify(data)}</p>
      <p data-testid="error">{error ?? "none"}</p>
      <button type="button" onClick={reload}>
        Reload
      </button>
    </div>
  );
}

const shown = () => [screen.getByTestId("data").textContent, screen.getByTestId("error").textContent];

async function answer(index: number, value: unknown) {
  await act(async () => shell.resolve(shell.calls("versions")[index], value));
}

async function refuse(index: number, text: string) {
  await act(async () => shell.reject(shell.calls("versions")[index], text));
}

describe("useRemote", () => {
  test("reads once when shown and shows the answer", async () => {
    render(<Versions id={4} synced={null} />);
    expect(shell.calls("versions").map((m) => m.args)).toEqual([{ id: 4 }]);
    expect(shown()).toEqual(["none", "none"]);
    await answer(0, [1, 2]);
    expect(shown()).toEqual(["[1,2]", "none"]);
  });

  test("an unchanged dependency does not read again; a changed one does", async () => {
    const { rerender } = render(<Versions id={4} synced={100} />);
    rerender(<Versions id={4} synced={100} />);
    expect(shell.calls("versions")).toHaveLength(1);
    rerender(<Versions id={4} synced={200} />);
    expect(shell.calls("versions")).toHaveLength(2);
  });

  test("null turning into a number is a change", () => {
    const { rerender } = render(<Versions id={4} synced={null} />);
    rerender(<Versions id={4} synced={0} />);
    expect(shell.calls("versions")).toHaveLength(2);
  });

  test("a superseded answer is dropped, whenever it arrives", async () => {
    const { rerender } = render(<Versions id={4} synced={1} />);
    rerender(<Versions id={4} synced={2} />);
    // The old data stays while the new read runs.
    await answer(1, ["new"]);
    expect(shown()).toEqual(['["new"]', "none"]);
    await answer(0, ["old"]);
    expect(shown()).toEqual(['["new"]', "none"]);
    await refuse(0, "late failure");
    expect(shown()).toEqual(['["new"]', "none"]);
  });

  test("a failure after a success keeps the data; the next success clears the error", async () => {
    const { rerender } = render(<Versions id={4} synced={1} />);
    await answer(0, ["a"]);
    rerender(<Versions id={4} synced={2} />);
    // Starting a run clears nothing.
    expect(shown()).toEqual(['["a"]', "none"]);
    await refuse(1, "the server is busy; trying again shortly");
    expect(shown()).toEqual(['["a"]', "the server is busy; trying again shortly"]);
    rerender(<Versions id={4} synced={3} />);
    expect(shown()[1]).toBe("the server is busy; trying again shortly");
    await answer(2, ["b"]);
    expect(shown()).toEqual(['["b"]', "none"]);
  });

  test("a failure before any success leaves the data empty", async () => {
    render(<Versions id={4} synced={1} />);
    await refuse(0, "this PC isn't linked");
    expect(shown()).toEqual(["none", "this PC isn't linked"]);
  });

  test("reload reads again with the same dependencies", async () => {
    render(<Versions id={4} synced={1} />);
    await act(async () => screen.getByRole("button", { name: "Reload" }).click());
    await act(async () => screen.getByRole("button", { name: "Reload" }).click());
    expect(shell.calls("versions")).toHaveLength(3);
    await answer(0, ["first"]);
    expect(shown()[0]).toBe("none");
    await answer(2, ["third"]);
    expect(shown()[0]).toBe('["third"]');
  });

  test("unmounting drops the answer of a read under way", async () => {
    const { unmount } = render(<Versions id={4} synced={1} />);
    unmount();
    // Nothing is left to update: an answer now must not reach a gone view (React would warn).
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => errors.push(args);
    try {
      await answer(0, ["late"]);
    } finally {
      console.error = original;
    }
    expect(errors).toEqual([]);
  });
});

describe("runAction", () => {
  function slot() {
    const texts: (string | null)[] = [];
    return { texts, set: (t: string | null) => texts.push(t) };
  }

  test("clears the slot, then calls the steps one after another", async () => {
    const s = slot();
    const running = runAction(s.set, "Couldn't remove them all: ", () => characters(), () => versions(1));
    expect(s.texts).toEqual([null]);
    // The second command waits for the first answer.
    expect(shell.commandOrder()).toEqual(["characters"]);
    await act(async () => shell.resolve(shell.calls("characters")[0], []));
    expect(shell.commandOrder()).toEqual(["characters", "versions"]);
    await act(async () => shell.resolve(shell.calls("versions")[0], ["v"]));
    expect(await running).toEqual({ ok: true, value: ["v"] });
    expect(s.texts).toEqual([null]);
  });

  test("stops at the first rejection and shows the prefix with the text unchanged", async () => {
    const s = slot();
    shell.script("versions", (args) => (args.id === 2 ? { err: "the server answered 404: gone" } : { ok: null }));
    const result = await runAction(
      s.set,
      "Couldn't remove them all: ",
      () => versions(1),
      () => versions(2),
      () => versions(3),
    );
    expect(result).toEqual({ ok: false });
    expect(shell.calls("versions").map((m) => m.args.id)).toEqual([1, 2]);
    expect(s.texts).toEqual([null, "Couldn't remove them all: the server answered 404: gone"]);
  });

  test("without a prefix the slot shows the text alone", async () => {
    const s = slot();
    shell.script("versions", { err: "no such PC" });
    await runAction(s.set, "", () => versions(1));
    expect(s.texts).toEqual([null, "no such PC"]);
  });
});
