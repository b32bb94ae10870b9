// The frame around the two tabs: header with the status pill, the tab bar and the
// first problem line.

import type { ReactNode } from "react";
import type { Status } from "./commands";
import compass from "./assets/compass.png";
import type { Tab } from "./views/props";

export type { Tab };

const tabs: readonly { id: Tab; label: string }[] = [
  { id: "characters", label: "Characters" },
  { id: "account", label: "Account" },
];

/** Healthy: not paused, online, no problems, and no character whose problem has text. */
export function isHealthy(status: Status): boolean {
  return (
    !status.paused &&
    !status.offline &&
    status.problems.length === 0 &&
    !status.characters.some((c) => typeof c.problem === "string" && c.problem !== "")
  );
}

export interface AppShellProps {
  status: Status;
  tab: Tab;
  onTab: (tab: Tab) => void;
  children?: ReactNode;
}

export function AppShell({ status, tab, onTab, children }: AppShellProps) {
  const healthy = isHealthy(status);
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-2.5 px-5 py-3.5">
        <img src={compass} alt="" className="size-7 shrink-0 rounded-md" />
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="text-sm font-medium">Stridewell</span>
          <span className="truncate text-xs text-muted">{status.linkedTo}</span>
        </div>
        <div className="ml-auto flex h-[26px] shrink-0 items-center gap-1.5 rounded-full border border-outline px-2.5 text-xs whitespace-nowrap text-[#c9c4d6]">
          <span
            data-testid="health"
            data-healthy={healthy}
            className={`size-[7px] shrink-0 rounded-full ${healthy ? "bg-accent" : "bg-warn"}`}
          />
          {status.line !== "" && <span>{status.line}</span>}
        </div>
      </header>
      <div
        role="tablist"
        aria-label="Sections"
        className="mx-4 flex gap-0.5 rounded-[10px] border border-line bg-panel p-[3px]"
      >
        {tabs.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={id === tab}
            onClick={() => onTab(id)}
            className={`flex-1 rounded-[7px] py-1.5 text-[13px] ${id === tab ? "bg-tab text-text" : "text-muted"}`}
          >
            {label}
          </button>
        ))}
      </div>
      {status.problems.length > 0 && <p className="mx-5 mt-3 text-xs text-warn">{status.problems[0]}</p>}
      <div className="flex min-h-0 flex-1 flex-col">{children}</div>
    </div>
  );
}
