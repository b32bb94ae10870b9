import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AccountDevice, Folder, JourneyVersion, ServerCharacter, UpdateState } from "./commands";
import {
  addonLine,
  characterDetail,
  classOf,
  classTable,
  deviceLine,
  earlierLine,
  folderLabel,
  folderParent,
  formatAge,
  formatDay,
  formatPlayed,
  isTestCharacter,
  realmLabel,
  syncedLine,
  updateNote,
  versionLine,
} from "./format";

function inZone(zone: string) {
  let before: string | undefined;
  beforeAll(() => {
    before = process.env.TZ;
    process.env.TZ = zone;
  });
  afterAll(() => {
    process.env.TZ = before;
  });
}

const at = (iso: string) => Date.parse(iso);

function character(over: Partial<ServerCharacter> = {}): ServerCharacter {
  return {
    id: 1,
    game: "_retail_",
    realm: "Silvermoon",
    name: "Ayla",
    class: "MAGE",
    level: 60,
    played: 97200,
    lastPlayedAt: null,
    syncedFrom: "Den PC",
    syncedAt: "2026-05-01T12:00:00Z",
    earlier: false,
    ...over,
  };
}

describe("formatPlayed", () => {
  test.each([
    [null, ""],
    [0, "0m"],
    [59, "0m"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h 0m"],
    [86399, "23h 59m"],
    [86400, "1d 0h"],
    [90061, "1d 1h"],
    [97200, "1d 3h"],
    [40 * 86400 + 5 * 3600 + 59, "40d 5h"],
  ])("%s seconds read %j", (seconds, text) => {
    expect(formatPlayed(seconds)).toBe(text);
  });
});

describe("formatAge", () => {
  const now = at("2026-05-10T12:00:00Z");
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  test.each([
    [0, "just now"],
    [59.9, "just now"],
    [60, "1 min ago"],
    [119, "1 min ago"],
    [3599, "59 min ago"],
    [3600, "1 h ago"],
    [86399, "23 h ago"],
    [86400, "yesterday"],
    [172799, "yesterday"],
    [172800, "2 days ago"],
    [10 * 86400 + 5, "10 days ago"],
    [-3600, "just now"],
  ])("%s s ago reads %j", (seconds, text) => {
    expect(formatAge(ago(seconds), now)).toBe(text);
  });

  test("times with a zone offset are the same instant", () => {
    expect(formatAge("2026-05-10T13:30:00+02:00", now)).toBe("30 min ago");
  });
});

describe("formatDay in Europe/London", () => {
  inZone("Europe/London");
  test.each([
    ["same day", "2026-03-10T09:05:00Z", "2026-03-10T12:00:00Z", "Today, 09:05"],
    ["a minute after midnight, the evening before", "2026-03-09T23:59:00Z", "2026-03-10T00:01:00Z", "Yesterday, 23:59"],
    ["two calendar days but under 48 hours", "2026-03-08T23:59:00Z", "2026-03-10T00:01:00Z", "8 Mar, 23:59"],
    ["yesterday across the spring change (23-hour day)", "2026-03-29T00:30:00Z", "2026-03-30T09:00:00Z", "Yesterday, 00:30"],
    ["today after the spring change", "2026-03-29T00:30:00Z", "2026-03-29T22:30:00Z", "Today, 00:30"],
    ["yesterday across the autumn change (25-hour day)", "2026-10-24T23:30:00Z", "2026-10-26T00:30:00Z", "Yesterday, 00:30"],
    ["summer time shown in local time", "2026-07-01T08:05:00Z", "2026-07-01T20:00:00Z", "Today, 09:05"],
    ["an earlier day of the same year", "2026-09-04T09:00:00Z", "2026-11-01T12:00:00Z", "4 Sept, 10:00"],
    ["a day of another year carries the year", "2025-11-04T10:00:00Z", "2026-03-10T12:00:00Z", "4 Nov 2025, 10:00"],
    ["31 December read on 1 January", "2025-12-31T22:00:00Z", "2026-01-01T08:00:00Z", "Yesterday, 22:00"],
    ["two days back over the new year", "2025-12-30T22:00:00Z", "2026-01-01T08:00:00Z", "30 Dec 2025, 22:00"],
    ["a later day than now", "2026-03-12T10:00:00Z", "2026-03-10T12:00:00Z", "12 Mar, 10:00"],
    ["a later year than now", "2027-01-02T10:00:00Z", "2026-12-31T12:00:00Z", "2 Jan 2027, 10:00"],
  ])("%s", (_, time, now, text) => {
    expect(formatDay(time, at(now))).toBe(text);
  });
});

describe("formatDay in America/New_York", () => {
  inZone("America/New_York");
  test.each([
    ["the zone decides the calendar day", "2026-06-10T02:00:00Z", "2026-06-10T12:00:00Z", "Yesterday, 22:00"],
    ["yesterday across the spring change", "2026-03-08T05:30:00Z", "2026-03-09T04:01:00Z", "Yesterday, 00:30"],
    ["two days back across the spring change", "2026-03-08T04:59:00Z", "2026-03-09T04:01:00Z", "7 Mar, 23:59"],
    ["yesterday across the autumn change", "2026-11-01T04:10:00Z", "2026-11-02T05:05:00Z", "Yesterday, 00:10"],
    ["today on the autumn change's long day", "2026-11-01T04:10:00Z", "2026-11-02T04:55:00Z", "Today, 00:10"],
  ])("%s", (_, time, now, text) => {
    expect(formatDay(time, at(now))).toBe(text);
  });
});

describe("realmLabel", () => {
  test.each([
    ["DEVURO EU Realm 12 PvE", "Normal"],
    ["DEVURO EU Realm 12 PvP", "PvP"],
    ["DEVURO US Realm 3 RP", "RP"],
    ["DEVURO US Realm 3 RP PvP", "RP-PvP"],
    ["DEVURO US Realm 3 Hardcore", "DEVURO US Realm 3 Hardcore"],
    ["DEVURO US Realm 3 pve", "DEVURO US Realm 3 pve"],
    ["devuro US Realm 3 PvE", "devuro US Realm 3 PvE"],
    ["DEVURO US Realm PvE", "DEVURO US Realm PvE"],
    ["DEVURO US Realm x3 PvE", "DEVURO US Realm x3 PvE"],
    ["DEVURO  US Realm 3 PvE", "DEVURO  US Realm 3 PvE"],
    ["DEVURO US Realm 3 PvE\nx", "DEVURO US Realm 3 PvE\nx"],
    ["DEVURO US Realm 3 constructor", "DEVURO US Realm 3 constructor"],
    ["Silvermoon", "Silvermoon"],
    ["", ""],
  ])("%j reads %j", (realm, label) => {
    expect(realmLabel(realm)).toBe(label);
  });
});

describe("the class table", () => {
  test("holds the nine classes in the game's order", () => {
    expect([...classTable.keys()]).toEqual([
      "WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID",
    ]);
    expect(classOf("HUNTER")).toEqual({ name: "Hunter", colour: "#aad372" });
  });

  test.each([null, undefined, "", "mage", "DEATHKNIGHT", "constructor", "__proto__", "toString", "hasOwnProperty"])(
    "%j is no class",
    (key) => {
      expect(classOf(key)).toBeUndefined();
    },
  );
});

describe("character lines", () => {
  const now = at("2026-05-01T12:30:00Z");
  test.each([
    ["class, realm and played time", character(), "Mage · Silvermoon · 1d 3h played"],
    ["no class and no played time", character({ class: "constructor", played: null }), "Silvermoon"],
    ["a played time of 0 still shows", character({ class: null, played: 0 }), "Silvermoon · 0m played"],
    ["a test realm", character({ realm: "DEVURO EU Realm 1 RP PvP" }), "Mage · RP-PvP · 1d 3h played"],
  ])("characterDetail: %s", (_, c, text) => {
    expect(characterDetail(c)).toBe(text);
  });

  test.each([
    ["from a PC", character(), "Silvermoon · Den PC, 30 min ago"],
    ["from a restore", character({ syncedFrom: null }), "Silvermoon · restored 30 min ago"],
    ["an empty PC name counts as a restore", character({ syncedFrom: "" }), "Silvermoon · restored 30 min ago"],
    ["the separator stands without a realm", character({ realm: "" }), " · Den PC, 30 min ago"],
  ])("syncedLine: %s", (_, c, text) => {
    expect(syncedLine(c, now)).toBe(text);
  });

  test.each([
    ["level and last played", character({ level: 12, lastPlayedAt: "2026-04-28T12:00:00Z" }), "Level 12 · last played 3 days ago"],
    ["level 0 still shows", character({ level: 0, lastPlayedAt: null }), "Level 0"],
    ["only last played", character({ level: null, lastPlayedAt: "2026-05-01T12:29:30Z" }), "last played just now"],
    ["an empty last-played time", character({ level: null, lastPlayedAt: "" }), ""],
    ["nothing known", character({ level: null, lastPlayedAt: null }), ""],
  ])("earlierLine: %s", (_, c, text) => {
    expect(earlierLine(c, now)).toBe(text);
  });
});

describe("versionLine", () => {
  inZone("Europe/London");
  const now = at("2026-05-10T12:00:00Z");
  const version = (over: Partial<JourneyVersion>): JourneyVersion => ({
    id: 1,
    createdAt: "2026-05-10T10:00:00Z",
    current: false,
    kind: "upload",
    restoredFrom: null,
    from: null,
    level: null,
    ...over,
  });
  test.each([
    ["a restore with its source", version({ kind: "restore", restoredFrom: { createdAt: "2026-05-09T20:15:00Z" }, level: 30 }), "Restored to Yesterday, 21:15 · level 30"],
    ["a restore without its source", version({ kind: "restore", level: 12 }), "Restored · level 12"],
    ["a restore without a level", version({ kind: "restore", from: "Den PC" }), "Restored"],
    ["from a PC", version({ from: "Den PC", level: 7 }), "From Den PC · level 7"],
    ["a merge", version({ from: null }), "Merged"],
    ["an empty PC name is a merge", version({ from: "", level: 0 }), "Merged · level 0"],
    ["any other kind", version({ kind: "merge", from: "Laptop" }), "From Laptop"],
  ])("%s", (_, v, text) => {
    expect(versionLine(v, now)).toBe(text);
  });
});

describe("deviceLine", () => {
  const now = at("2026-05-10T12:00:00Z");
  const device = (over: Partial<AccountDevice>): AccountDevice => ({
    id: "d1",
    name: "Den PC",
    platform: null,
    appVersion: null,
    addonVersion: null,
    lastSeenAt: null,
    ...over,
  });
  test.each([
    ["everything known", device({ platform: "linux", appVersion: "0.1.18", addonVersion: "2.4.0", lastSeenAt: "2026-05-10T09:00:00Z" }), "Linux · app 0.1.18 · addon 2.4.0 · 3 h ago"],
    ["Mac and Windows", device({ platform: "darwin" }), "Mac · never seen"],
    ["Windows", device({ platform: "windows", lastSeenAt: "2026-05-08T12:00:00Z" }), "Windows · 2 days ago"],
    ["an unmapped platform shows as it is", device({ platform: "freebsd" }), "freebsd · never seen"],
    ["a platform named like an object key", device({ platform: "constructor" }), "constructor · never seen"],
    ["nothing known", device({ platform: "", appVersion: "", addonVersion: "", lastSeenAt: "" }), "never seen"],
    ["seen under a minute ago", device({ lastSeenAt: "2026-05-10T11:59:30Z" }), "now"],
    ["seen yesterday", device({ appVersion: "0.1.17", lastSeenAt: "2026-05-09T11:00:00Z" }), "app 0.1.17 · yesterday"],
  ])("%s", (_, d, text) => {
    expect(deviceLine(d, now)).toBe(text);
  });
});

describe("updateNote", () => {
  const base = "Updates install by themselves while the window is closed.";
  const none: UpdateState = { state: "none" };
  const ready: UpdateState = { state: "ready", version: "0.1.19" };
  const updated: UpdateState = { state: "updated", version: "0.1.18", at: 1 };
  const failed: UpdateState = { state: "failed", why: "the signature didn't match" };
  test.each([
    ["none, no check yet", none, undefined, base],
    ["none, checked and up to date", none, null, `Up to date. ${base}`],
    ["none, checked and found one", none, "0.1.20", "Version 0.1.20 is downloading. It installs when you close this window."],
    ["ready wins over a check", ready, "0.1.20", "Version 0.1.19 is ready. It installs when you close this window."],
    ["ready, no check", ready, undefined, "Version 0.1.19 is ready. It installs when you close this window."],
    ["failed", failed, null, "Couldn't update: the signature didn't match. It tries again in a few hours."],
    ["updated, then a check found one", updated, "0.1.20", "Version 0.1.20 is downloading. It installs when you close this window."],
    ["updated, then a check found nothing", updated, null, `Updated to 0.1.18. ${base}`],
    ["updated, no check", updated, undefined, `Updated to 0.1.18. ${base}`],
    ["an empty version from a check is no version", none, "", base],
  ])("%s", (_, state, check, text) => {
    expect(updateNote(state, check)).toBe(text);
  });
});

describe("addonLine", () => {
  const now = 1_800_000_000;
  const folder = (state: Partial<Folder>): Folder =>
    ({ path: "/g/_retail_", name: "_retail_", characters: 1, addon: "2.4.0", updatedAt: null, state: "current", ...state }) as Folder;
  test.each([
    ["current", folder({}), "Addon 2.4.0", false, null],
    ["current, updated 86,399 s ago", folder({ updatedAt: now - 86399 }), "Addon 2.4.0 · updated today", false, null],
    ["current, updated 86,400 s ago", folder({ updatedAt: now - 86400 }), "Addon 2.4.0", false, null],
    ["current, updated later than now", folder({ updatedAt: now + 50 }), "Addon 2.4.0 · updated today", false, null],
    ["waiting", folder({ state: "waiting", latest: "2.5.0" }), "Addon 2.4.0 · 2.5.0 installs when WoW closes", false, null],
    ["missing", folder({ state: "missing", latest: "2.5.0", addon: null }), "No addon yet", false, "install"],
    ["developer", folder({ state: "developer" }), "Developer addon · the app leaves it alone", false, null],
    ["failed", folder({ state: "failed", why: "disk full" }), "Couldn't update the addon: disk full. Trying again in a few hours.", true, null],
    ["behind", folder({ state: "behind", latest: "2.5.0" }), "Addon 2.4.0 · 2.5.0 is out", false, "update"],
    ["otherClient", folder({ state: "otherClient" }), "Addon 2.4.0 · not for this version of WoW", false, null],
  ])("%s", (_, f, line, warn, action) => {
    expect(addonLine(f, now)).toEqual({ line, warn, action });
  });
});

describe("folder words", () => {
  test.each([
    ["_classic_beta_", "Classic Beta"],
    ["_forever_", "Forever"],
    ["_ptr_", "PTR"],
    ["_classic_ptr_", "Classic PTR"],
    ["_Ptr_", "Ptr"],
    ["_classic_era_", "Classic Era"],
    ["__retail__", "Retail"],
    ["___", ""],
    ["_ñandu_", "Ñandu"],
  ])("folderLabel %j reads %j", (name, label) => {
    expect(folderLabel(name)).toBe(label);
  });

  test.each([
    ["/games/World of Warcraft/_retail_", "_retail_", "/games/World of Warcraft"],
    ["/games/World of Warcraft//_retail_", "_retail_", "/games/World of Warcraft"],
    ["C:\\Games\\World of Warcraft\\_retail_", "_retail_", "C:\\Games\\World of Warcraft"],
    ["/games/wow/_retail_/", "_retail_", "/games/wow/_retail_/"],
    ["/games/my_retail_", "_retail_", "/games/my"],
    ["/games/wow/_classic_", "_retail_", "/games/wow/_classic_"],
  ])("folderParent of %j", (path, name, parent) => {
    expect(folderParent(path, name)).toBe(parent);
  });
});

describe("isTestCharacter", () => {
  test.each([
    ["a beta journey, whatever its times", character({ game: "_classic_beta_", lastPlayedAt: "2030-01-01T00:00:00Z" }), true],
    ["a beta journey never played", character({ game: "_classic_beta_", lastPlayedAt: null }), true],
    ["stress test played before the cutoff", character({ game: "_forever_", lastPlayedAt: "2026-11-04T17:59:59.999Z" }), true],
    ["stress test played exactly at the cutoff", character({ game: "_forever_", lastPlayedAt: "2026-11-04T18:00:00Z" }), false],
    ["the cutoff written in another zone", character({ game: "_forever_", lastPlayedAt: "2026-11-04T19:00:00+01:00" }), false],
    ["stress test played after the cutoff", character({ game: "_forever_", lastPlayedAt: "2026-12-01T00:00:00Z" }), false],
    ["stress test never played", character({ game: "_forever_", lastPlayedAt: null }), false],
    ["an unreadable time", character({ game: "_forever_", lastPlayedAt: "soon" }), false],
    ["a live journey", character({ game: "_retail_", lastPlayedAt: "2020-01-01T00:00:00Z" }), false],
  ])("%s", (_, c, yes) => {
    expect(isTestCharacter(c)).toBe(yes);
  });
});
