// The small building blocks the views share. None keeps state or calls a command:
// the view passes every value in and acts on every click.

import type { ButtonHTMLAttributes, CSSProperties, ReactNode } from "react";
import type { ServerCharacter } from "./commands";
import druid from "./assets/druid.png";
import hunter from "./assets/hunter.png";
import mage from "./assets/mage.png";
import paladin from "./assets/paladin.png";
import priest from "./assets/priest.png";
import rogue from "./assets/rogue.png";
import shaman from "./assets/shaman.png";
import warlock from "./assets/warlock.png";
import warrior from "./assets/warrior.png";

/** The class pictures by server class key (the Hunter's is carried inside the script). */
export const classIcons: ReadonlyMap<string, string> = new Map([
  ["DRUID", druid],
  ["HUNTER", hunter],
  ["MAGE", mage],
  ["PALADIN", paladin],
  ["PRIEST", priest],
  ["ROGUE", rogue],
  ["SHAMAN", shaman],
  ["WARLOCK", warlock],
  ["WARRIOR", warrior],
]);

export interface ButtonSize {
  height: number;
  radius: number;
  padX: number;
  text: number;
}

/** The button sizes the views use, in CSS pixels. */
export const buttonSizes = {
  standard: { height: 36, radius: 9, padX: 14, text: 13 },
  small: { height: 30, radius: 8, padX: 12, text: 12 },
  compact: { height: 26, radius: 8, padX: 10, text: 12 },
  form: { height: 32, radius: 8, padX: 12, text: 12 },
  wide: { height: 40, radius: 10, padX: 14, text: 14 },
} as const satisfies Record<string, ButtonSize>;

export interface ActionButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  look?: "outline" | "cream";
  /** A named size; `wide` also stretches the button over the full width. */
  size?: keyof typeof buttonSizes;
  /** Each measure given replaces the size's own; the others stay. */
  height?: number;
  radius?: number;
  padX?: number;
  text?: number;
  place?: "end" | "start" | "full";
  /** The danger border and label colours, for the outline look. */
  danger?: boolean;
}

const places = { end: "ml-auto", start: "self-start", full: "w-full" } as const;

/** The page's framed push button. Its type is "button" unless the caller gives another. */
export function ActionButton({
  look = "outline",
  size = "standard",
  height,
  radius,
  padX,
  text,
  place,
  danger = false,
  type = "button",
  className,
  style,
  ...rest
}: ActionButtonProps) {
  const base = buttonSizes[size];
  const measures: CSSProperties = {
    height: height ?? base.height,
    borderRadius: radius ?? base.radius,
    paddingLeft: padX ?? base.padX,
    paddingRight: padX ?? base.padX,
    fontSize: text ?? base.text,
  };
  const colours =
    look === "cream"
      ? "bg-cream text-ink"
      : `border bg-panel ${danger ? "border-danger-line text-danger" : "border-outline text-text"}`;
  const where = place ? places[place] : size === "wide" ? places.full : "";
  return (
    <button
      type={type}
      className={`inline-flex shrink-0 items-center justify-center font-medium disabled:opacity-50 ${colours} ${where} ${className ?? ""}`.trim()}
      style={{ ...measures, ...style }}
      {...rest}
    />
  );
}

export interface ConfirmPanelProps {
  question: ReactNode;
  yes: ReactNode;
  danger?: boolean;
  onYes: () => void;
  onNo: () => void;
}

/** An inline yes/cancel question; the view decides when it closes. */
export function ConfirmPanel({ question, yes, danger = false, onYes, onNo }: ConfirmPanelProps) {
  return (
    <div className="flex w-full flex-col gap-2.5">
      <p className="text-[13px] leading-[1.45] text-[#c9c4d6]">{question}</p>
      <div className="flex gap-2">
        <ActionButton look={danger ? "outline" : "cream"} danger={danger} onClick={onYes}>
          {yes}
        </ActionButton>
        <ActionButton onClick={onNo}>Cancel</ActionButton>
      </div>
    </div>
  );
}

export interface ToggleSwitchProps {
  on: boolean;
  /** The id the row's label points to, so a click on the label works the switch. */
  id: string;
  onClick: () => void;
}

/** An on/off switch showing the value it is given. */
export function ToggleSwitch({ on, id, onClick }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      id={id}
      onClick={onClick}
      className={`flex h-6 w-10 shrink-0 items-center rounded-full p-[3px] ${on ? "justify-end bg-accent" : "justify-start bg-outline"}`}
    >
      <span className="size-[18px] rounded-full bg-cream" />
    </button>
  );
}

export interface ClassAvatarProps {
  c?: ServerCharacter | null;
  big?: boolean;
}

/** A character's round class picture with its level badge. */
export function ClassAvatar({ c, big = false }: ClassAvatarProps) {
  const icon = typeof c?.class === "string" ? classIcons.get(c.class) : undefined;
  const level = c?.level;
  return (
    <div className={`relative shrink-0 self-start ${big ? "size-11" : "size-[34px]"}`}>
      {icon ? (
        <img src={icon} alt="" className="size-full rounded-full" />
      ) : (
        <div aria-hidden="true" className="size-full rounded-full border border-dashed border-[#3a3746]" />
      )}
      {typeof level === "number" && (
        <span
          className={`absolute -right-[5px] -bottom-1 flex items-center justify-center rounded-full border border-outline bg-ink px-1 font-medium text-text ${
            big ? "h-[18px] min-w-5 text-[11px] leading-4" : "h-4 min-w-[18px] text-[10px] leading-[14px]"
          }`}
        >
          <span className="sr-only">Level </span>
          {level}
        </span>
      )}
    </div>
  );
}

/** A titled section of the account view. */
export function SettingsSection({ title, children }: { title: ReactNode; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="mx-1 text-xs font-medium text-faint">{title}</h2>
      {children}
    </section>
  );
}

/** A bordered card; its rows carry the inner spacing. */
export function SettingsCard({ children }: { children?: ReactNode }) {
  return <div className="flex flex-col rounded-[10px] border border-line bg-panel">{children}</div>;
}

/** One row of a card; `line` puts a hairline above it (every row but the first). */
export function SettingsRow({ line = false, children }: { line?: boolean; children?: ReactNode }) {
  return (
    <>
      {line && <div className="mx-3.5 h-px bg-line-soft" />}
      <div className="flex items-center gap-3 px-3.5 py-3">{children}</div>
    </>
  );
}
