// Small builders of the records the views read, each with plain defaults that a test
// overrides where its case differs.

import { act } from "@testing-library/react";
import type { AccountDevice, Character, Folder, JourneyVersion, ServerCharacter, Status } from "../commands";

export function makeStatus(over: Partial<Status> = {}): Status {
  return {
    linkedTo: "ayla#1234",
    pc: "d1",
    version: "0.1.18",
    update: { state: "none" },
    games: [],
    folders: [],
    addonUpdates: true,
    addonUpdated: null,
    characters: [],
    lastSynced: null,
    paused: false,
    offline: false,
    problems: [],
    linkCode: null,
    linkUrl: null,
    line: "Synced just now",
    ...over,
  };
}

export function makeRow(key: string, over: Partial<Character> = {}): Character {
  return { key, here: true, updateAddon: false, uploaded: null, problem: null, note: "Up to date", ...over };
}

export function makeRecord(id: number, over: Partial<ServerCharacter> = {}): ServerCharacter {
  return {
    id,
    game: "_classic_era_",
    realm: "Silvermoon",
    name: "Ayla",
    class: "MAGE",
    level: 60,
    played: 97200,
    lastPlayedAt: "2027-03-01T10:00:00Z",
    syncedFrom: "Desk",
    syncedAt: "2027-03-01T11:00:00Z",
    earlier: false,
    ...over,
  };
}

export function makeVersion(id: number, over: Partial<JourneyVersion> = {}): JourneyVersion {
  return {
    id,
    createdAt: "2027-03-01T11:00:00Z",
    current: false,
    kind: "upload",
    restoredFrom: null,
    from: "Desk",
    level: 60,
    ...over,
  };
}

export function makeDevice(id: string, over: Partial<AccountDevice> = {}): AccountDevice {
  return {
    id,
    name: `PC ${id}`,
    platform: "linux",
    appVersion: "0.1.18",
    addonVersion: "1.4.0",
    lastSeenAt: null,
    ...over,
  };
}

export function makeFolder(name: string, state: Folder["state"] = "current", over: Partial<Folder> = {}): Folder {
  const extra =
    state === "waiting" || state === "missing" || state === "behind"
      ? { latest: "1.5.0" }
      : state === "failed"
        ? { why: "the disk is full" }
        : {};
  return {
    path: `/home/ayla/Games/World of Warcraft/${name}`,
    name,
    characters: 2,
    addon: state === "missing" ? null : "1.4.0",
    updatedAt: null,
    state,
    ...extra,
    ...over,
  } as Folder;
}

/** Lets every answer already sent, and the steps that follow from it, land. */
export const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));
