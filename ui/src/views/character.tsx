// One character as the sync server keeps it: its version history with restore, its earlier
// journeys, and the removal of its journey from the backup.

import { useState } from "react";
import { characters, removeCharacter, restore, versions, type JourneyVersion, type ServerCharacter } from "../commands";
import { characterDetail, classOf, earlierLine, formatDay, versionLine } from "../format";
import { runAction, useRemote } from "../remote";
import { ActionButton, ClassAvatar } from "../widgets";
import { ConfirmBox, ErrorLine, SectionHeading } from "./characters";
import type { CharacterViewProps } from "./props";

/** The earlier journeys of the opened character in any answer of `characters`, newest id first. */
export function earlierJourneys(opened: ServerCharacter, records: readonly ServerCharacter[] | null): ServerCharacter[] {
  return (records ?? [])
    .filter((r) => r.earlier && r.game === opened.game && r.realm === opened.realm && r.name === opened.name)
    .sort((a, b) => b.id - a.id);
}

export function CharacterView({ status, character, onBack }: CharacterViewProps) {
  const history = useRemote(() => versions(character.id), [character.id, status.lastSynced]);
  const records = useRemote(characters, [status.lastSynced]);
  const [restoring, setRestoring] = useState<number | null>(null);
  const [removing, setRemoving] = useState<number | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  const now = Date.now();
  const name = character.name;
  const earlier = earlierJourneys(character, records.data);

  const doRestore = async (version: number) => {
    const run = await runAction(setActionError, "Couldn't restore: ", () => restore(character.id, version));
    if (!run.ok) return;
    setRestoring(null);
    history.reload();
  };

  const doRemove = async (id: number) => {
    const run = await runAction(setActionError, "Couldn't remove: ", () => removeCharacter(id));
    if (!run.ok) return;
    setRemoving(null);
    if (id === character.id) onBack();
    else records.reload();
  };

  const errorLine =
    actionError ?? (history.error !== null ? `Couldn't load the history: ${history.error}` : null);

  const entryTexts = (v: JourneyVersion) => (
    <>
      <span className="text-sm font-medium">{formatDay(v.createdAt, now)}</span>
      <span className="text-xs text-muted">{versionLine(v, now)}</span>
    </>
  );

  return (
    <div className="flex h-full flex-col">
      <div className="flex shrink-0 flex-col gap-3 px-5 pt-3.5 pb-1">
        <button type="button" className="self-start text-[13px] text-[#c9c4d6] hover:text-text" onClick={onBack}>
          ‹ Characters
        </button>
        <div className="flex items-center gap-3">
          <ClassAvatar c={character} big />
          <div className="flex min-w-0 flex-col gap-1">
            <h1
              className="text-xl leading-7 font-medium tracking-tight"
              style={{ color: classOf(character.class)?.colour }}
            >
              {name}
            </h1>
            <p className="text-xs text-faint">{characterDetail(character)}</p>
          </div>
        </div>
      </div>

      <SectionHeading className="mx-5 mt-3.5 shrink-0">History</SectionHeading>
      {errorLine !== null && <ErrorLine className="mt-2 shrink-0">{errorLine}</ErrorLine>}

      <ol className="scroll-y-stable flex min-h-0 flex-1 flex-col gap-2 px-4 pt-2 pb-4">
        {(history.data ?? []).map((v) => (
          <li key={v.id} className="shrink-0" data-version={v.id}>
            {v.current ? (
              <div className="flex flex-col gap-1 rounded-[10px] border border-outline bg-panel px-3.5 py-3">
                <div className="flex items-baseline gap-2">
                  <span className="text-sm font-medium">{formatDay(v.createdAt, now)}</span>
                  <span className="ml-auto flex h-5 items-center rounded-full bg-accent-soft px-2 text-[11px] text-accent">
                    Current
                  </span>
                </div>
                <span className="text-xs text-muted">{versionLine(v, now)}</span>
              </div>
            ) : restoring === v.id ? (
              <ConfirmBox
                above={<div className="flex flex-col gap-1">{entryTexts(v)}</div>}
                question={`Go back to this version? ${name}'s journey on each PC changes at its next login. The current version stays in this list, so you can switch back.`}
                yes="Restore this version"
                onYes={() => doRestore(v.id)}
                onNo={() => setRestoring(null)}
              />
            ) : (
              <div className="flex items-center gap-2.5 rounded-[10px] border border-line bg-panel px-3.5 py-3">
                <div className="flex min-w-0 flex-1 flex-col gap-1">{entryTexts(v)}</div>
                <ActionButton size="small" onClick={() => setRestoring(v.id)}>
                  Restore
                </ActionButton>
              </div>
            )}
          </li>
        ))}
      </ol>

      {earlier.length > 0 && (
        <>
          <SectionHeading className="mx-5 mt-1 shrink-0">Earlier journeys</SectionHeading>
          {/* The same scrollbar room as the history above, so both lists' cards end at one
              edge; this list is never taller than its content, so it never scrolls. */}
          <ul className="scroll-y-stable flex shrink-0 flex-col gap-2 px-4 pt-2 pb-3">
            {earlier.map((r) => (
              <li key={r.id} data-earlier={r.id}>
                {removing === r.id ? (
                  <ConfirmBox
                    question={`Removes this earlier journey of ${name} from the backup. It can't be brought back.`}
                    yes="Remove from backup"
                    onYes={() => doRemove(r.id)}
                    onNo={() => setRemoving(null)}
                  />
                ) : (
                  <div className="flex items-center gap-2.5 rounded-[10px] border border-line bg-panel px-3.5 py-3">
                    <span className="min-w-0 flex-1 text-xs text-muted">{earlierLine(r, now) || "An earlier journey"}</span>
                    <ActionButton size="small" onClick={() => setRemoving(r.id)}>
                      Remove
                    </ActionButton>
                  </div>
                )}
              </li>
            ))}
          </ul>
        </>
      )}

      <div className="shrink-0 border-t border-line-soft px-4 py-3">
        {removing === character.id ? (
          <ConfirmBox
            question={`Removes ${name}'s journey from the backup. Journeys on your PCs stay. If you play ${name} again, its journey is backed up again from that PC.`}
            yes="Remove from backup"
            onYes={() => doRemove(character.id)}
            onNo={() => setRemoving(null)}
          />
        ) : (
          <ActionButton onClick={() => setRemoving(character.id)}>Remove from backup</ActionButton>
        )}
      </div>
    </div>
  );
}
