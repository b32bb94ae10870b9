// The characters tab: the characters Status names, matched to the server's records, the
// beta and stress-test group, and pausing.

import { memo, useMemo, useState, type ReactNode } from "react";
import { characters, removeCharacter, setPaused, type Character, type ServerCharacter } from "../commands";
import { classOf, formatPlayed, isTestCharacter, realmLabel, syncedLine } from "../format";
import { AppShell } from "../frame";
import { runAction, useRemote } from "../remote";
import { ActionButton, ClassAvatar, ConfirmPanel } from "../widgets";
import type { CharactersViewProps } from "./props";

// ---- looks shared with the character detail --------------------------------------------

/** A section heading of the characters area. */
export function SectionHeading({ className = "", children }: { className?: string; children?: ReactNode }) {
  return <h2 className={`text-xs font-medium text-faint ${className}`}>{children}</h2>;
}

/** A failure line of the characters area. */
export function ErrorLine({ className = "", children }: { className?: string; children?: ReactNode }) {
  return <p className={`mx-5 text-xs text-warn ${className}`}>{children}</p>;
}

export interface ConfirmBoxProps {
  /** What stands above the question, if anything. */
  above?: ReactNode;
  question: ReactNode;
  yes: ReactNode;
  onYes: () => void;
  onNo: () => void;
}

/** A question in a box of its own, closed by the view. */
export function ConfirmBox({ above, question, yes, onYes, onNo }: ConfirmBoxProps) {
  return (
    <div className="flex flex-col gap-2.5 rounded-[10px] border border-[#3a3746] bg-[#100f15] px-3.5 py-3">
      {above}
      <ConfirmPanel question={question} yes={yes} onYes={onYes} onNo={onNo} />
    </div>
  );
}

// ---- derived data ----------------------------------------------------------------------

/** The current (not earlier) record of each character key; a later record replaces an earlier one. */
export function recordIndex(records: readonly ServerCharacter[] | null): Map<string, ServerCharacter> {
  const index = new Map<string, ServerCharacter>();
  for (const r of records ?? []) if (!r.earlier) index.set(`${r.name}-${r.realm}`, r);
  return index;
}

/** The rows of the main list and of the beta and stress-test group, each in Status order. */
export function splitRows(
  rows: readonly Character[],
  index: ReadonlyMap<string, ServerCharacter>,
): { main: Character[]; group: Character[] } {
  const main: Character[] = [];
  const group: Character[] = [];
  for (const row of rows) {
    const record = index.get(row.key);
    (record && isTestCharacter(record) ? group : main).push(row);
  }
  return { main, group };
}

/**
 * What "Remove all" deletes: every journey, earlier ones included, of each character whose
 * current record is a test character, by id in ascending order; `count` is the number of
 * such characters.
 */
export function testRemoval(records: readonly ServerCharacter[] | null): { ids: number[]; count: number } {
  const identity = (r: ServerCharacter) => JSON.stringify([r.game, r.realm, r.name]);
  const tests = new Set((records ?? []).filter((r) => !r.earlier && isTestCharacter(r)).map(identity));
  const ids = (records ?? [])
    .filter((r) => tests.has(identity(r)))
    .map((r) => r.id)
    .sort((a, b) => a - b);
  return { ids, count: tests.size };
}

export function removeAllQuestion(count: number): string {
  const noun = count === 1 ? "character" : "characters";
  return `Remove ${count} beta and stress test ${noun} from the backup, earlier journeys included? Journeys on your PCs stay.`;
}

export function needsAttention(row: Character): boolean {
  return row.updateAddon || row.problem != null;
}

/** The row's second line: the app's note, or where the record's journey came from. */
export function rowLine(row: Character, record: ServerCharacter | undefined, now: number): string {
  return needsAttention(row) || !record ? row.note : syncedLine(record, now);
}

/** The name before the key's first hyphen, and everything after it. */
export function splitKey(key: string): { name: string; realm: string } {
  const at = key.indexOf("-");
  return at < 0 ? { name: key, realm: "" } : { name: key.slice(0, at), realm: key.slice(at + 1) };
}

export function testBadge(record: ServerCharacter): "Beta" | "Test" {
  return record.game === "_classic_beta_" || record.realm.includes("Beta") ? "Beta" : "Test";
}

// ---- the view --------------------------------------------------------------------------

export function CharactersView({ status, onTab, onOpen }: CharactersViewProps) {
  const records = useRemote(characters, [status.lastSynced]);
  const [groupShown, setGroupShown] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [removeError, setRemoveError] = useState<string | null>(null);

  const now = Date.now();
  // Built once per answer rather than once per Status, so each row keeps the same record
  // object between answers and an unchanged row is not drawn again.
  const index = useMemo(() => recordIndex(records.data), [records.data]);
  const { main, group } = splitRows(status.characters, index);

  const removeAll = async () => {
    const { ids } = testRemoval(records.data);
    const run = await runAction(setRemoveError, "Couldn't remove them all: ", async () => {
      for (const id of ids) await removeCharacter(id);
    });
    if (run.ok) setConfirming(false);
    // Journeys removed before a refusal are gone either way.
    records.reload();
  };

  // Everything a row shows is worked out here, at this drawing's now, and handed down as
  // plain values: a Status arrives every 30 s with every row a new object, and only the
  // rows whose texts moved are drawn again.
  const row = (c: Character) => {
    const record = index.get(c.key);
    return (
      <CharacterRow
        key={c.key}
        rowKey={c.key}
        attention={needsAttention(c)}
        line={rowLine(c, record, now)}
        record={record}
        onOpen={onOpen}
      />
    );
  };

  return (
    <AppShell status={status} tab="characters" onTab={onTab}>
      <ul className="scroll-y-stable flex min-h-0 flex-1 flex-col gap-2 px-4 py-3.5">
        {status.characters.length === 0 && (
          <li className="shrink-0 px-1 text-[13px] text-muted">
            No characters yet. Log in to a character with the addon, then log out or type /reload.
          </li>
        )}
        {main.map(row)}
        {group.length > 0 && (
          <>
            <li className="mt-2 flex shrink-0 items-center gap-2 px-1">
              <SectionHeading>{`Beta and stress test (${group.length})`}</SectionHeading>
              <ActionButton size="compact" place="end" onClick={() => setGroupShown((shown) => !shown)}>
                {groupShown ? "Hide" : "Show"}
              </ActionButton>
              {!confirming && (
                <ActionButton size="compact" onClick={() => setConfirming(true)}>
                  Remove all
                </ActionButton>
              )}
            </li>
            {confirming && (
              <li className="shrink-0">
                <ConfirmBox
                  question={removeAllQuestion(testRemoval(records.data).count)}
                  yes="Remove"
                  onYes={removeAll}
                  onNo={() => setConfirming(false)}
                />
              </li>
            )}
            {groupShown && group.map(row)}
          </>
        )}
      </ul>
      {records.error !== null && (
        <ErrorLine className="mb-2">{`Couldn't load from the server: ${records.error}`}</ErrorLine>
      )}
      {removeError !== null && <ErrorLine className="mb-2">{removeError}</ErrorLine>}
      <div className="shrink-0 border-t border-line-soft px-4 py-3">
        <ActionButton
          onClick={() => {
            // The new state arrives in Status; failures become its problems.
            setPaused(!status.paused).catch(() => {});
          }}
        >
          {status.paused ? "Resume syncing" : "Pause syncing"}
        </ActionButton>
      </div>
    </AppShell>
  );
}

interface CharacterRowProps {
  rowKey: string;
  attention: boolean;
  /** The second line, as `rowLine` gives it. */
  line: string;
  record: ServerCharacter | undefined;
  onOpen: (record: ServerCharacter) => void;
}

const CharacterRow = memo(function CharacterRow({ rowKey, attention, line, record, onOpen }: CharacterRowProps) {
  const { name, realm } = splitKey(rowKey);
  const look = attention ? "border-warn-line bg-[#0f0d0a]" : "border-line bg-panel";
  const content = (
    <>
      <ClassAvatar c={record ?? null} />
      <div className="flex min-w-0 flex-1 flex-col gap-1.5">
        <div className="flex min-w-0 items-baseline gap-2">
          <span className="min-w-0 truncate text-[15px] font-medium" style={{ color: classOf(record?.class)?.colour }}>
            {name}
          </span>
          {record && isTestCharacter(record) && (
            <span className="shrink-0 rounded-full border border-outline px-1.5 text-[10px] text-muted">
              {testBadge(record)}
            </span>
          )}
          {!record && <span className="min-w-0 truncate text-[13px] text-muted">{realmLabel(realm)}</span>}
          {record && record.played != null && (
            <span className="ml-auto shrink-0 font-mono text-xs whitespace-nowrap text-muted">
              {formatPlayed(record.played)}
            </span>
          )}
        </div>
        <p className={`text-xs leading-[1.45] ${attention ? "text-warn" : "text-faint"}`}>{line}</p>
      </div>
      {record && (
        <span aria-hidden="true" className="text-base text-faint">
          ›
        </span>
      )}
    </>
  );
  const card = `flex w-full items-center gap-2.5 rounded-[10px] border px-3.5 py-3 text-left ${look}`;
  return (
    <li className="shrink-0" data-row={rowKey}>
      {record ? (
        <button type="button" className={card} onClick={() => onOpen(record)}>
          {content}
        </button>
      ) : (
        <div className={card}>{content}</div>
      )}
    </li>
  );
});
