import { AppShell } from "../frame";
import { ClassAvatar } from "../widgets";
import type { CharactersViewProps } from "./props";

// Interim list: the characters of Status with their notes, until the tab's own rows
// (server records, the test group, pause) are built.
export function CharactersView({ status, onTab }: CharactersViewProps) {
  return (
    <AppShell status={status} tab="characters" onTab={onTab}>
      <ul className="gutter-stable mt-3 flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-4 pb-4">
        {status.characters.map((c) => (
          <li key={c.key} className="flex items-center gap-3 rounded-[10px] border border-line bg-panel px-3.5 py-3">
            <ClassAvatar c={null} />
            <div className="flex min-w-0 flex-col">
              <span className="truncate text-sm">{c.key}</span>
              <span className="text-xs leading-[1.45] text-muted">{c.note}</span>
            </div>
          </li>
        ))}
      </ul>
    </AppShell>
  );
}
