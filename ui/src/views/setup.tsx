// The first-run screen: put the addon into a game folder, link this PC, restart the game.

import { useEffect, useMemo, useState, type ReactNode } from "react";
import compass from "../assets/compass.png";
import { hostName, installAddon, link, pickFolder, setStartsAtLogin, type Folder, type Status } from "../commands";
import { folderLabel, folderParent } from "../format";
import { runAction } from "../remote";
import { ActionButton } from "../widgets";
import type { SetupViewProps } from "./props";

export interface StepState {
  n: number;
  title: string;
  done: boolean;
  current: boolean;
}

type MissingFolder = Folder & { state: "missing"; latest: string };

const isMissing = (f: Folder): f is MissingFolder => f.state === "missing";

export interface SetupState {
  /** The folders without the addon, in list order. */
  missing: MissingFolder[];
  foldersFound: boolean;
  /** Some folder holds the addon in any form. */
  addonPresent: boolean;
  /** `linkedTo` is set; an empty account name counts. */
  linked: boolean;
  steps: [StepState, StepState, StepState];
}

/** The three steps as `status` and the view's installed flag make them. */
export function setupState(status: Status, installed: boolean): SetupState {
  const missing = status.folders.filter(isMissing);
  const foldersFound = status.folders.length > 0;
  const addonPresent = status.folders.some((f) => f.state !== "missing");
  const linked = status.linkedTo !== null && status.linkedTo !== undefined;
  const installTitle = !foldersFound
    ? "WoW not found"
    : !addonPresent
      ? "Install the addon"
      : installed
        ? "Addon installed"
        : "WoW found";
  return {
    missing,
    foldersFound,
    addonPresent,
    linked,
    steps: [
      { n: 1, title: installTitle, done: addonPresent, current: foldersFound && !addonPresent },
      { n: 2, title: "Link this PC", done: linked, current: addonPresent && !linked },
      { n: 3, title: "Restart WoW once", done: false, current: linked },
    ],
  };
}

export function SetupView({ status, onDone }: SetupViewProps) {
  const [name, setName] = useState("");
  const [installed, setInstalled] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);

  useEffect(() => {
    hostName().then(
      (suggested) => {
        // Whatever the player typed first wins.
        if (typeof suggested === "string") setName((typed) => (typed === "" ? suggested : typed));
      },
      () => {},
    );
  }, []);

  const { missing, foldersFound, addonPresent, linked, steps } = setupState(status, installed);

  // One folder after another; the first refusal ends the run.
  const install = async (paths: string[]) => {
    const run = await runAction(setInstallError, "Couldn't install the addon: ", async () => {
      for (const path of paths) await installAddon(path);
    });
    if (run.ok) setInstalled(true);
  };

  const code = status.linkCode ?? "";
  const url = status.linkUrl ?? "";

  return (
    <main className="flex h-full flex-col">
      <header className="relative shrink-0 overflow-hidden border-b border-line-soft px-6 pt-6 pb-5">
        <div aria-hidden="true" className="pointer-events-none absolute inset-0" style={fade}>
          <FogMap width={400} height={180} step={14} routes={headerRoutes} marks={headerMarks} />
        </div>
        <img src={compass} alt="" className="relative size-12 rounded-[10px]" />
        <h1 className="relative mt-3.5 text-xl leading-7 font-medium tracking-tight">Set up Stridewell</h1>
        <p className="relative mt-1 text-sm text-muted">Three steps, once. After that it runs by itself.</p>
      </header>

      <ol className="flex min-h-0 flex-1 flex-col gap-[18px] overflow-y-auto px-6 py-5">
        <SetupStep {...steps[0]}>
          {status.folders.map((f) => (
            <div key={f.path} className="flex flex-col gap-0.5 rounded-[10px] border border-line bg-panel px-3 py-2.5">
              <div className="flex items-baseline gap-2">
                <span className="min-w-0 truncate text-sm font-medium">{folderLabel(f.name)}</span>
                {f.state === "missing" && addonPresent ? (
                  <ActionButton size="small" place="end" className="whitespace-nowrap" onClick={() => install([f.path])}>
                    Install the addon
                  </ActionButton>
                ) : (
                  <span className="ml-auto shrink-0 text-xs text-muted">
                    {f.state === "missing" ? "No addon yet" : f.addon ? `Addon ${f.addon}` : "Developer addon"}
                  </span>
                )}
              </div>
              <span className="truncate text-[11.5px] text-faint">{folderParent(f.path, f.name)}</span>
            </div>
          ))}
          {foldersFound && !addonPresent && (
            <>
              <ActionButton look="cream" size="wide" onClick={() => install(missing.map((f) => f.path))}>
                {`Install Stridewell ${missing[0].latest}`}
              </ActionButton>
              <p className="text-xs text-faint">
                Puts the addon in this game's AddOns folder. It keeps itself up to date after that.
              </p>
            </>
          )}
          {installError !== null && <p className="text-xs text-warn">{installError}</p>}
          {!foldersFound && (
            <p className="text-[13px] text-muted">Install the Stridewell addon first, or show us where WoW is.</p>
          )}
        </SetupStep>

        <SetupStep {...steps[1]}>
          <p className="text-[13px] leading-snug text-muted">
            Give this PC a name you'll recognise, sign in with Battle.net in your browser, check the code matches, and
            click Link.
          </p>
          {steps[1].current && (
            <>
              {code === "" && (
                <label className="flex flex-col gap-1.5">
                  <span className="text-xs text-muted">This PC's name</span>
                  <input
                    type="text"
                    value={name}
                    maxLength={40}
                    autoComplete="off"
                    spellCheck={false}
                    onChange={(e) => setName(e.target.value)}
                    className="h-9 rounded-lg border border-outline bg-ground px-2.5 text-sm text-text"
                  />
                </label>
              )}
              <ActionButton
                look={code === "" ? "cream" : "outline"}
                size="wide"
                onClick={() => {
                  // The outcome arrives in Status; a refusal has nothing to add.
                  link(name).catch(() => {});
                }}
              >
                {code === "" ? "Link this PC" : "Start over"}
              </ActionButton>
              {code !== "" && (
                <div className="text-xs text-muted">
                  <p>
                    Waiting for your browser. Your code:{" "}
                    <span className="font-mono tracking-[0.08em] text-text">{code}</span>
                  </p>
                  {url !== "" && (
                    <p className="mt-1 select-text">
                      No browser? Open <span className="break-all text-text">{url}</span>
                    </p>
                  )}
                </div>
              )}
            </>
          )}
          {linked && <p className="text-[13px] text-muted">{`Linked to ${status.linkedTo}.`}</p>}
        </SetupStep>

        <SetupStep {...steps[2]}>
          <p className="text-[13px] leading-snug text-muted">
            So the game loads the addon and the sync folder. Your journeys stay where they are.
          </p>
          {linked && (
            <ActionButton
              look="cream"
              size="wide"
              onClick={() => {
                // Setup ends whether or not start at login could be turned on.
                setStartsAtLogin(true).then(
                  () => onDone(),
                  () => onDone(),
                );
              }}
            >
              Done
            </ActionButton>
          )}
        </SetupStep>
      </ol>

      {status.problems.length > 0 && <p className="shrink-0 px-6 pb-3 text-xs text-warn">{status.problems[0]}</p>}

      <footer className="flex shrink-0 items-center justify-between border-t border-line-soft px-6 py-3.5 text-[13px]">
        <button
          type="button"
          className="text-[#c9c4d6] hover:text-text"
          onClick={() => {
            pickFolder().catch(() => {});
          }}
        >
          Add a game folder…
        </button>
        <span className="text-faint">Free · works offline</span>
      </footer>
    </main>
  );
}

export interface SetupStepProps extends Omit<StepState, "done" | "current"> {
  done?: boolean;
  current?: boolean;
  children?: ReactNode;
}

/** One numbered step: its marker, then its title over its content. */
export function SetupStep({ n, title, done = false, current = false, children }: SetupStepProps) {
  const marker = done
    ? "bg-accent-soft text-accent"
    : current
      ? "border border-text text-text"
      : "border border-outline text-faint";
  return (
    <li className="flex gap-3" data-step={n}>
      <span className={`flex size-[22px] shrink-0 items-center justify-center rounded-full text-xs ${marker}`}>
        {done ? "✓" : n}
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-2.5">
        <p className={`text-sm font-medium ${done || current ? "text-text" : "text-muted"}`}>{title}</p>
        {children}
      </div>
    </li>
  );
}

// ---- the fog map ----------------------------------------------------------------------------

export type Point = readonly [number, number];

// The header's route enters below the bottom edge and leaves past the right one; both
// marks lie on it.
const headerRoutes: readonly (readonly Point[])[] = [
  [
    [150, 190],
    [205, 150],
    [240, 118],
    [290, 104],
    [330, 70],
    [372, 52],
    [420, 20],
  ],
];
const headerMarks: readonly Point[] = [
  [240, 118],
  [330, 70],
];

export interface FogCells {
  lit: Point[];
  edge: Point[];
  fog: Point[];
}

function segmentDistance(p: Point, a: Point, b: Point): number {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const length2 = dx * dx + dy * dy;
  const along = ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / (length2 === 0 ? 1 : length2);
  const t = Math.min(1, Math.max(0, along));
  return Math.hypot(p[0] - (a[0] + t * dx), p[1] - (a[1] + t * dy));
}

/** Sorts the cell centres of the grid by their distance to the nearest route segment. */
export function fogCells(width: number, height: number, step: number, routes: readonly (readonly Point[])[]): FogCells {
  const segments: [Point, Point][] = [];
  for (const route of routes) for (let i = 1; i < route.length; i++) segments.push([route[i - 1], route[i]]);
  const cells: FogCells = { lit: [], edge: [], fog: [] };
  for (let y = step / 2; y < height; y += step) {
    for (let x = step / 2; x < width; x += step) {
      const p: Point = [x, y];
      const d = segments.reduce((best, [a, b]) => Math.min(best, segmentDistance(p, a, b)), Infinity);
      if (d < 1.2 * step) cells.lit.push(p);
      else if (d < 3.2 * step) cells.edge.push(p);
      else cells.fog.push(p);
    }
  }
  return cells;
}

/** Moves a mark to the nearest cell centre; an exact half goes to the larger one. */
export function snapMark([x, y]: Point, step: number): Point {
  const snap = (v: number) => (Math.floor((v - step / 2) / step + 0.5) + 0.5) * step;
  return [snap(x), snap(y)];
}

export interface FogMapProps {
  width: number;
  height: number;
  step: number;
  routes: readonly (readonly Point[])[];
  marks?: readonly Point[];
}

// The map shows only towards the right, behind nothing the player reads.
const fade = {
  maskImage: "linear-gradient(to right, transparent 30%, #000 75%)",
  WebkitMaskImage: "linear-gradient(to right, transparent 30%, #000 75%)",
};

const FOG_DOT = "rgba(154,149,168,0.16)";
const EDGE_DOT = "rgba(154,149,168,0.4)";
const ACCENT = { fill: "var(--color-accent)" };

/** A dot map: faint dots everywhere, brighter ones near the routes, rings on the marks. */
export function FogMap({ width, height, step, routes, marks = [] }: FogMapProps) {
  const cells = useMemo(() => fogCells(width, height, step, routes), [width, height, step, routes]);
  const pattern = `swl-fog-${width}-${height}-${step}`;
  return (
    <svg
      width={width}
      height={height}
      viewBox={`0 0 ${width} ${height}`}
      aria-hidden="true"
      className="pointer-events-none absolute top-0 left-0"
    >
      <defs>
        <pattern id={pattern} x={0} y={0} width={step} height={step} patternUnits="userSpaceOnUse">
          <circle cx={step / 2} cy={step / 2} r={1.1} fill={FOG_DOT} />
        </pattern>
      </defs>
      <rect width={width} height={height} fill={`url(#${pattern})`} />
      {cells.edge.map(([x, y]) => (
        <circle key={`e${x},${y}`} cx={x} cy={y} r={1.4} fill={EDGE_DOT} />
      ))}
      {cells.lit.map(([x, y]) => (
        <circle key={`l${x},${y}`} cx={x} cy={y} r={1.8} style={ACCENT} fillOpacity={0.85} />
      ))}
      {marks.map((mark, i) => {
        const [x, y] = snapMark(mark, step);
        return (
          <g key={i}>
            <circle
              cx={x}
              cy={y}
              r={8}
              fill="none"
              style={{ stroke: "var(--color-accent)" }}
              strokeOpacity={0.35}
              strokeWidth={1}
            />
            <circle cx={x} cy={y} r={3} style={ACCENT} />
          </g>
        );
      })}
    </svg>
  );
}
