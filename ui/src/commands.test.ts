import { beforeEach, describe, expect, test, vi } from "vitest";
import * as api from "./commands";
import { FakeShell } from "./testing/shell";

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the envelope of every command", () => {
  // Each command sends exactly these keys, whatever the caller's values.
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["status", () => api.status(), "status", {}],
    ["hostName", () => api.hostName(), "host_name", {}],
    ["link", () => api.link("Den PC"), "link", { name: "Den PC" }],
    ["unlink", () => api.unlink(), "unlink", {}],
    ["setPaused", () => api.setPaused(true), "set_paused", { paused: true }],
    ["pickFolder", () => api.pickFolder(), "pick_folder", {}],
    ["installAddon", () => api.installAddon("/g/_retail_"), "install_addon", { path: "/g/_retail_" }],
    ["updateAddon", () => api.updateAddon("/g/_retail_"), "update_addon", { path: "/g/_retail_" }],
    ["setAddonUpdates", () => api.setAddonUpdates(false), "set_addon_updates", { on: false }],
    ["characters", () => api.characters(), "characters", {}],
    ["versions", () => api.versions(41), "versions", { id: 41 }],
    ["restore", () => api.restore(41, 7), "restore", { id: 41, version: 7 }],
    ["removeCharacter", () => api.removeCharacter(41), "remove_character", { id: 41 }],
    ["devices", () => api.devices(), "devices", {}],
    ["renameDevice", () => api.renameDevice("d-1", "Attic"), "rename_device", { id: "d-1", name: "Attic" }],
    ["unlinkDevice", () => api.unlinkDevice("d-1"), "unlink_device", { id: "d-1" }],
    ["exportData", () => api.exportData(), "export_data", {}],
    ["deleteAccount", () => api.deleteAccount(), "delete_account", {}],
    ["setStartsAtLogin", () => api.setStartsAtLogin(true), "set_starts_at_login", { on: true }],
    ["checkUpdate", () => api.checkUpdate(), "check_update", {}],
    ["installUpdate", () => api.installUpdate(), "install_update", {}],
    ["startsAtLogin", () => api.startsAtLogin(), "autostart.is_enabled", {}],
  ];

  test.each(cases)("%s sends its command with exactly its keys", (_, call, cmd, args) => {
    void call();
    expect(shell.messages).toHaveLength(1);
    const [m] = shell.messages;
    expect(m.cmd).toBe(cmd);
    expect(m.args).toStrictEqual(args);
    expect(typeof m.id).toBe("number");
  });

  test("every call gets its own id", () => {
    void api.status();
    void api.status();
    void api.devices();
    const ids = shell.messages.map((m) => m.id);
    expect(new Set(ids).size).toBe(3);
  });
});

describe("answers", () => {
  test("a value resolves the call it answers, whatever the order of answers", async () => {
    const first = api.versions(1);
    const second = api.versions(2);
    const [m1, m2] = shell.messages;
    shell.resolve(m2, [{ id: 2 }]);
    shell.resolve(m1, [{ id: 1 }]);
    expect(await first).toEqual([{ id: 1 }]);
    expect(await second).toEqual([{ id: 2 }]);
  });

  test("null and false answers come through as they are", async () => {
    shell.script("check_update", { ok: null }).script("export_data", { ok: false });
    expect(await api.checkUpdate()).toBeNull();
    expect(await api.exportData()).toBe(false);
  });

  test("a refusal rejects with the plain text, not an Error", async () => {
    shell.script("characters", { err: "this PC isn't linked" });
    const reason = await api.characters().catch((e: unknown) => e);
    expect(reason).toBe("this PC isn't linked");
    expect(String(reason)).not.toMatch(/^Error/);
    expect(api.errorText(reason)).toBe("this PC isn't linked");
  });

  test("an answer for an unknown or already answered id changes nothing", async () => {
    const call = api.status();
    const [m] = shell.messages;
    shell.resolve({ ...m, id: m.id + 1000 }, "stray");
    shell.resolve(m, "first");
    shell.reject(m, "late");
    expect(await call).toBe("first");
  });

  test("an unreadable answer rejects with text", async () => {
    const call = api.status();
    const reply = (globalThis as unknown as { __stridewellReply: (id: number, t: string) => void }).__stridewellReply;
    reply(shell.messages[0].id, "{not json");
    await expect(call).rejects.toMatch(/unreadable/);
  });

  test("without the shell a call rejects with text instead of hanging", async () => {
    window.webkit = undefined;
    await expect(api.status()).rejects.toBeTypeOf("string");
  });

  test("errorText keeps a rejection's own words", () => {
    expect(api.errorText("no such PC")).toBe("no such PC");
    expect(api.errorText(new Error("boom"))).toBe("boom");
    expect(api.errorText(42)).toBe("42");
  });
});

describe("the page functions the shell calls", () => {
  test.each(["__stridewellReply", "__stridewellEvent"])("%s is defined once and cannot be replaced", (name) => {
    const g = globalThis as unknown as Record<string, unknown>;
    const original = g[name];
    expect(typeof original).toBe("function");
    expect(() => {
      g[name] = () => {};
    }).toThrow();
    expect(() => Object.defineProperty(globalThis, name, { value: () => {} })).toThrow();
    expect(g[name]).toBe(original);
  });
});

describe("events", () => {
  const status = (line: string) => ({ line }) as unknown as api.Status;

  test("status events reach the handler in order, and stop after the subscription ends", async () => {
    const seen: string[] = [];
    const stop = await api.onStatus((s) => seen.push(s.line));
    const listen = shell.calls("event.listen")[0];
    expect(listen.args).toStrictEqual({ event: "status", handler: expect.any(Number) });
    shell.emit("status", status("a"));
    shell.emit("status", status("b"));
    stop();
    shell.emit("status", status("c"));
    expect(seen).toEqual(["a", "b"]);
    // The shell is told to drop the id it answered for the subscription.
    expect(shell.calls("event.unlisten").map((m) => m.args)).toStrictEqual([{ event: "status", id: 100 }]);
    expect(shell.subscribed("status")).toBe(0);
    // Ending twice tells the shell once.
    stop();
    expect(shell.calls("event.unlisten")).toHaveLength(1);
  });

  test("an event that comes before the subscription is answered still reaches its handler", async () => {
    shell.holdListens = true;
    const seen: string[] = [];
    const subscribed = api.onStatus((s) => seen.push(s.line));
    shell.emit("status", status("early"));
    expect(seen).toEqual(["early"]);
    shell.answerListens();
    const stop = await subscribed;
    shell.emit("status", status("later"));
    expect(seen).toEqual(["early", "later"]);
    stop();
  });

  test("two subscriptions each get their own handler", async () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await api.onStatus(a);
    await api.onStatus(b);
    stopA();
    shell.emit("status", status("x"));
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledOnce();
  });

  test("a refused subscription rejects and leaves no handler behind", async () => {
    const handle = vi.fn();
    const original = window.webkit!.messageHandlers!.stridewell!.postMessage;
    window.webkit!.messageHandlers!.stridewell!.postMessage = (m) => {
      original(m);
      if (m.cmd === "event.listen") {
        queueMicrotask(() => shell.reject(m, "Command event.listen not allowed by ACL"));
      }
    };
    shell.holdListens = true;
    await expect(api.onStatus(handle)).rejects.toBe("Command event.listen not allowed by ACL");
    shell.emit("status", status("x"));
    expect(handle).not.toHaveBeenCalled();
    await flush();
  });

  test("an unreadable event payload is dropped", async () => {
    const handle = vi.fn();
    const held = api.onStatus(handle);
    const deliver = (globalThis as unknown as { __stridewellEvent: (h: number, t: string) => void }).__stridewellEvent;
    deliver(Number(shell.calls("event.listen")[0].args.handler), "{");
    expect(handle).not.toHaveBeenCalled();
    (await held)();
  });
});
