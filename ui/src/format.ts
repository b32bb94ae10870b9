// The rules that turn server records and Status values into the page's texts.
// They are pure: a view takes the time once per drawing (`now`, milliseconds
// since the epoch unless said otherwise) and hands it to every rule it calls.

import type { AccountDevice, Folder, JourneyVersion, ServerCharacter, UpdateState } from "./commands";

/** Joins the non-empty parts of a one-line summary. */
export const SEPARATOR = " \u00b7 ";

export function joinParts(parts: readonly (string | null | undefined)[]): string {
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(SEPARATOR);
}

/** The instant before which a journey of the `_forever_` flavour counts as a test journey. */
export const TEST_CUTOFF_MS = Date.UTC(2026, 10, 4, 18, 0, 0);

export interface ClassInfo {
  name: string;
  colour: string;
}

/** The game's classes by the server's upper-case class key, in the game's order. */
export const classTable: ReadonlyMap<string, ClassInfo> = new Map([
  ["WARRIOR", { name: "Warrior", colour: "#c69b6d" }],
  ["PALADIN", { name: "Paladin", colour: "#f48cba" }],
  ["HUNTER", { name: "Hunter", colour: "#aad372" }],
  ["ROGUE", { name: "Rogue", colour: "#fff468" }],
  ["PRIEST", { name: "Priest", colour: "#ffffff" }],
  ["SHAMAN", { name: "Shaman", colour: "#0070dd" }],
  ["MAGE", { name: "Mage", colour: "#3fc7eb" }],
  ["WARLOCK", { name: "Warlock", colour: "#8788ee" }],
  ["DRUID", { name: "Druid", colour: "#ff7c0a" }],
]);

/** The class of a server class key; nothing for null or an unknown key. */
export function classOf(key: string | null | undefined): ClassInfo | undefined {
  return typeof key === "string" ? classTable.get(key) : undefined;
}

const realmTypes: ReadonlyMap<string, string> = new Map([
  ["PvE", "Normal"],
  ["PvP", "PvP"],
  ["RP", "RP"],
  ["RP PvP", "RP-PvP"],
]);

const platforms: ReadonlyMap<string, string> = new Map([
  ["darwin", "Mac"],
  ["windows", "Windows"],
  ["linux", "Linux"],
]);

// Test realms are named "DEVURO <region> Realm <n> <type>"; only the type is worth showing.
const testRealm = /^DEVURO \S+ Realm \d+ (.+)$/;

export function formatPlayed(seconds: number | null | undefined): string {
  if (seconds == null) return "";
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

/** How long ago `time` was; a time ahead of now reads "just now". */
export function formatAge(time: string, now: number): string {
  const at = Date.parse(time);
  if (Number.isNaN(at)) return "";
  const age = Math.max(0, (now - at) / 1000);
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  if (age < 172800) return "yesterday";
  return `${Math.floor(age / 86400)} days ago`;
}

// Made at each call, so the texts follow the machine's zone as it is now, as Date's
// local-time getters do.
const clockForm: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };
const dateForm: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/**
 * The day and time of `time` in the machine's zone: "Today, 09:05", "Yesterday, 23:40",
 * "4 Nov, 10:00", or with the year when it is not now's year: "4 Nov 2025, 10:00".
 * Days are calendar days, so 23:59 yesterday read at 00:01 is "Yesterday".
 */
export function formatDay(time: string, now: number): string {
  const at = new Date(time);
  if (Number.isNaN(at.getTime())) return "";
  const today = new Date(now);
  // Rounding absorbs the 23- and 25-hour days of daylight-saving changes.
  const days = Math.round((localMidnight(today) - localMidnight(at)) / 86_400_000);
  const hm = new Intl.DateTimeFormat("en-GB", clockForm).format(at);
  if (days === 0) return `Today, ${hm}`;
  if (days === 1) return `Yesterday, ${hm}`;
  const withYear = at.getFullYear() !== today.getFullYear();
  const date = new Intl.DateTimeFormat("en-GB", withYear ? { ...dateForm, year: "numeric" } : dateForm);
  return `${date.format(at)}, ${hm}`;
}

/** A test realm's type ("Normal", "PvP", "RP", "RP-PvP"); any other realm name unchanged. */
export function realmLabel(realm: string): string {
  const m = testRealm.exec(realm);
  if (!m) return realm;
  return realmTypes.get(m[1]) ?? realm;
}

export function characterDetail(c: ServerCharacter): string {
  return joinParts([
    classOf(c.class)?.name,
    realmLabel(c.realm),
    c.played == null ? "" : `${formatPlayed(c.played)} played`,
  ]);
}

export function syncedLine(c: ServerCharacter, now: number): string {
  const age = formatAge(c.syncedAt, now);
  const origin = c.syncedFrom ? `${c.syncedFrom}, ${age}` : `restored ${age}`;
  // The separator stands even when the realm is empty.
  return `${realmLabel(c.realm)}${SEPARATOR}${origin}`;
}

export function versionLine(v: JourneyVersion, now: number): string {
  let origin: string;
  if (v.kind === "restore") {
    origin = v.restoredFrom ? `Restored to ${formatDay(v.restoredFrom.createdAt, now)}` : "Restored";
  } else {
    origin = v.from ? `From ${v.from}` : "Merged";
  }
  return v.level == null ? origin : `${origin}${SEPARATOR}level ${v.level}`;
}

export function earlierLine(c: ServerCharacter, now: number): string {
  return joinParts([
    c.level == null ? "" : `Level ${c.level}`,
    c.lastPlayedAt ? `last played ${formatAge(c.lastPlayedAt, now)}` : "",
  ]);
}

export function deviceLine(d: AccountDevice, now: number): string {
  const platform = d.platform ? (platforms.get(d.platform) ?? d.platform) : "";
  let seen = "never seen";
  if (d.lastSeenAt) {
    const age = formatAge(d.lastSeenAt, now);
    seen = age === "just now" ? "now" : age;
  }
  return joinParts([
    platform,
    d.appVersion ? `app ${d.appVersion}` : "",
    d.addonVersion ? `addon ${d.addonVersion}` : "",
    seen,
  ]);
}

const UPDATE_BASE = "Updates install by themselves while the window is closed.";

/**
 * The application row's note. `lastCheck` is absent before the player checked in this
 * view, null when the check found nothing newer, and the new version when it found one.
 */
export function updateNote(update: UpdateState, lastCheck?: string | null): string {
  if (update.state === "ready") return `Version ${update.version} is ready. It installs when you close this window.`;
  if (update.state === "failed") return `Couldn't update: ${update.why}. It tries again in a few hours.`;
  if (typeof lastCheck === "string" && lastCheck !== "") {
    return `Version ${lastCheck} is downloading. It installs when you close this window.`;
  }
  if (update.state === "updated") return `Updated to ${update.version}. ${UPDATE_BASE}`;
  if (lastCheck === null) return `Up to date. ${UPDATE_BASE}`;
  return UPDATE_BASE;
}

export interface AddonLine {
  line: string;
  warn: boolean;
  action: "install" | "update" | null;
}

/** The addon line of a game folder; `nowSeconds` is whole seconds since the epoch. */
export function addonLine(folder: Folder, nowSeconds: number): AddonLine {
  const installed = `Addon ${folder.addon ?? ""}`;
  switch (folder.state) {
    case "current": {
      const recent = folder.updatedAt != null && nowSeconds - folder.updatedAt < 86400;
      return { line: recent ? `${installed}${SEPARATOR}updated today` : installed, warn: false, action: null };
    }
    case "waiting":
      return { line: `${installed}${SEPARATOR}${folder.latest} installs when WoW closes`, warn: false, action: null };
    case "missing":
      return { line: "No addon yet", warn: false, action: "install" };
    case "developer":
      return { line: `Developer addon${SEPARATOR}the app leaves it alone`, warn: false, action: null };
    case "failed":
      return { line: `Couldn't update the addon: ${folder.why}. Trying again in a few hours.`, warn: true, action: null };
    case "behind":
      return { line: `${installed}${SEPARATOR}${folder.latest} is out`, warn: false, action: "update" };
    case "otherClient":
      return { line: `${installed}${SEPARATOR}not for this version of WoW`, warn: false, action: null };
  }
}

/** "_classic_beta_" reads "Classic Beta"; "ptr" is written "PTR". */
export function folderLabel(name: string): string {
  return name
    .split("_")
    .filter((piece) => piece !== "")
    .map((piece) => {
      if (piece === "ptr") return "PTR";
      const [first = "", ...rest] = Array.from(piece);
      return first.toUpperCase() + rest.join("");
    })
    .join(" ");
}

/** The folder that holds a flavour folder: its path without the name and the slashes before it. */
export function folderParent(path: string, name: string): string {
  if (name === "" || !path.endsWith(name)) return path;
  return path.slice(0, path.length - name.length).replace(/[/\\]+$/, "");
}

/** Beta journeys, and stress-test journeys played before the test ended. */
export function isTestCharacter(c: ServerCharacter): boolean {
  if (c.game === "_classic_beta_") return true;
  if (c.game !== "_forever_" || c.lastPlayedAt == null) return false;
  return Date.parse(c.lastPlayedAt) < TEST_CUTOFF_MS;
}
