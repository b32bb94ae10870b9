// The account tab: the account's PCs, this PC's game folders and settings, the app's
// version, and the account's data.

import { useEffect, useState, type ReactNode } from "react";
import {
  checkUpdate,
  deleteAccount,
  devices,
  exportData,
  installAddon,
  installUpdate,
  pickFolder,
  renameDevice,
  setAddonUpdates,
  setStartsAtLogin,
  startsAtLogin,
  unlink,
  unlinkDevice,
  updateAddon,
  type AccountDevice,
  type UpdateState,
} from "../commands";
import { addonLine, deviceLine, folderLabel, folderParent, updateNote } from "../format";
import { AppShell } from "../frame";
import { runAction, useRemote } from "../remote";
import { ActionButton, ConfirmPanel, SettingsCard, SettingsRow, SettingsSection, ToggleSwitch } from "../widgets";
import type { AccountViewProps } from "./props";

/** The place of the view where an action's failure shows. */
export type Area = "pcs" | "folders" | "login" | "addon" | "update" | "unlink" | "data";

export type Confirming = { pc: string } | "unlink" | "delete" | null;

export interface Renaming {
  id: string;
  name: string;
}

/** What a PC's row shows: its rename form, its unlink question, or the PC itself. */
export function deviceRowMode(
  device: AccountDevice,
  renaming: Renaming | null,
  confirming: Confirming,
): "rename" | "confirm" | "plain" {
  if (renaming?.id === device.id) return "rename";
  if (typeof confirming === "object" && confirming?.pc === device.id) return "confirm";
  return "plain";
}

/** This PC is the one whose id equals `Status.pc`; with no `pc`, none is. */
export function isThisPc(device: AccountDevice, pc: string | null): boolean {
  return pc !== null && device.id === pc;
}

export function characterCount(n: number): string {
  return n === 1 ? "1 character" : `${n} characters`;
}

/** The version row's button: restart into a downloaded update, else look for one. */
export function versionAction(update: UpdateState): "Restart now" | "Check now" {
  return update.state === "ready" ? "Restart now" : "Check now";
}

/** Where start at login shows itself: the menu bar on a Mac, the tray elsewhere. */
export function loginPlace(userAgent: string): "menu bar" | "tray" {
  return userAgent.includes("Mac") ? "menu bar" : "tray";
}

// Read once when the page loads; the web view's own text, since none is configured.
const place = loginPlace(globalThis.navigator?.userAgent ?? "");

type Steps<T> = [...(() => Promise<unknown>)[], () => Promise<T>];

export function AccountView({ status, onTab }: AccountViewProps) {
  const pcs = useRemote(devices, [status.lastSynced]);
  const [renaming, setRenaming] = useState<Renaming | null>(null);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const [error, setError] = useState<{ at: Area; why: string } | null>(null);
  const [startsOn, setStartsOn] = useState(false);
  const [lastCheck, setLastCheck] = useState<string | null | undefined>(undefined);
  const [saved, setSaved] = useState(false);
  const [deletionStarted, setDeletionStarted] = useState(false);

  useEffect(() => {
    startsAtLogin().then(
      (on) => setStartsOn(on === true),
      () => {},
    );
  }, []);

  // One error for the whole view, shown only in the area whose action failed.
  const run = async <T,>(at: Area, after: (value: T) => void, ...steps: Steps<T>) => {
    const result = await runAction<T>((why) => setError(why === null ? null : { at, why }), "", ...steps);
    if (result.ok) after(result.value);
  };
  const errorAt = (at: Area) => (error?.at === at ? error.why : null);

  const now = Date.now();
  const nowSeconds = Math.floor(now / 1000);

  const save = (id: string, name: string) =>
    run(
      "pcs",
      () => {
        setRenaming(null);
        pcs.reload();
      },
      () => renameDevice(id, name),
    );

  return (
    <AppShell status={status} tab="account" onTab={onTab}>
      <div className="scroll-y-stable flex min-h-0 flex-1 flex-col gap-[22px] px-4 pt-4 pb-5 text-[13px]">
        <SettingsSection title="Your PCs">
          <SettingsCard>
            {pcs.data === null ? (
              <SettingsRow>
                {pcs.error !== null ? (
                  <p className="text-xs text-warn">{`Couldn't load your PCs: ${pcs.error}`}</p>
                ) : (
                  <p className="text-xs text-faint">Loading…</p>
                )}
              </SettingsRow>
            ) : (
              pcs.data.map((d, i) => {
                const mode = deviceRowMode(d, renaming, confirming);
                const thisPc = isThisPc(d, status.pc);
                return (
                  <SettingsRow key={d.id} line={i > 0}>
                    {mode === "rename" && renaming ? (
                      <form
                        className="flex min-w-0 flex-1 flex-col gap-2"
                        onSubmit={(e) => {
                          e.preventDefault();
                          save(d.id, renaming.name);
                        }}
                      >
                        <div className="flex gap-2">
                          <input
                            type="text"
                            aria-label="PC name"
                            autoFocus
                            maxLength={40}
                            autoComplete="off"
                            spellCheck={false}
                            value={renaming.name}
                            onChange={(e) => setRenaming({ id: d.id, name: e.target.value })}
                            className="h-8 min-w-0 flex-1 rounded-lg border border-accent bg-ground px-2.5 text-sm text-text"
                          />
                          <ActionButton type="submit" look="cream" size="form">
                            Save
                          </ActionButton>
                        </div>
                        <p className="text-xs text-muted">{deviceLine(d, now)}</p>
                      </form>
                    ) : mode === "confirm" ? (
                      <ConfirmPanel
                        question={`Unlink ${d.name}? It stops syncing at once. Its journeys stay on it and on the server.`}
                        yes="Unlink"
                        onYes={() =>
                          run(
                            "pcs",
                            () => {
                              setConfirming(null);
                              pcs.reload();
                            },
                            () => unlinkDevice(d.id),
                          )
                        }
                        onNo={() => setConfirming(null)}
                      />
                    ) : (
                      <>
                        <div className="flex min-w-0 flex-1 flex-col gap-1">
                          <div className="flex min-w-0 items-baseline gap-2">
                            <span className="truncate text-sm font-medium text-text">{d.name}</span>
                            {thisPc && <span className="shrink-0 text-xs text-accent">This PC</span>}
                          </div>
                          <p className="text-xs text-muted">{deviceLine(d, now)}</p>
                        </div>
                        <button
                          type="button"
                          className="shrink-0 px-1 py-1.5 text-xs text-[#c9c4d6] hover:text-text"
                          onClick={() => setRenaming({ id: d.id, name: d.name })}
                        >
                          Rename
                        </button>
                        {!thisPc && <SmallButton onClick={() => setConfirming({ pc: d.id })}>Unlink</SmallButton>}
                      </>
                    )}
                  </SettingsRow>
                );
              })
            )}
          </SettingsCard>
          <ErrorSlot text={errorAt("pcs")} />
          <p className="mx-1 text-xs leading-[1.45] text-faint">
            Unlinking a PC stops it syncing at once. Its journeys stay on it and on the server.
          </p>
        </SettingsSection>

        <SettingsSection title="Game folders">
          {status.folders.map((f) => {
            const addon = addonLine(f, nowSeconds);
            return (
              <SettingsCard key={f.path}>
                <SettingsRow>
                  <div className="flex min-w-0 flex-1 flex-col gap-1" data-folder={f.path}>
                    <div className="flex items-center gap-3">
                      <Title className="min-w-0 flex-1">{folderLabel(f.name)}</Title>
                      {addon.action === "install" ? (
                        <SmallButton onClick={() => run("folders", () => {}, () => installAddon(f.path))}>
                          Install the addon
                        </SmallButton>
                      ) : (
                        <span className="shrink-0 text-xs text-muted">{characterCount(f.characters)}</span>
                      )}
                    </div>
                    <div className="flex items-center gap-3">
                      <p className={`min-w-0 flex-1 text-xs ${addon.warn ? "text-warn" : "text-muted"}`}>{addon.line}</p>
                      {addon.action === "update" && (
                        <SmallButton onClick={() => run("folders", () => {}, () => updateAddon(f.path))}>
                          Update
                        </SmallButton>
                      )}
                    </div>
                    <p className="text-[11.5px] wrap-anywhere text-faint" title={f.path}>
                      {folderParent(f.path, f.name)}
                    </p>
                  </div>
                </SettingsRow>
              </SettingsCard>
            );
          })}
          <ErrorSlot text={errorAt("folders")} />
          <ActionButton
            size="small"
            place="start"
            onClick={() => {
              // The outcome arrives in Status; its failures become Status problems.
              pickFolder().catch(() => {});
            }}
          >
            Add a game folder…
          </ActionButton>
        </SettingsSection>

        <SettingsSection title="This PC">
          <SettingsCard>
            <SettingsRow>
              <label htmlFor="swl-starts-at-login" className="min-w-0 flex-1">
                <Title>Start at login</Title>
                <Description>{`Opens hidden in the ${place}, so every session is backed up.`}</Description>
              </label>
              <ToggleSwitch
                id="swl-starts-at-login"
                on={startsOn}
                onClick={() =>
                  run<boolean>(
                    "login",
                    (on) => setStartsOn(on === true),
                    () => setStartsAtLogin(!startsOn),
                    () => startsAtLogin(),
                  )
                }
              />
            </SettingsRow>
            <InlineError text={errorAt("login")} prefix="Couldn't change it: " />
            <SettingsRow line>
              <label htmlFor="swl-addon-updates" className="min-w-0 flex-1">
                <Title>Keep the addon up to date</Title>
                <Description>New versions install while WoW is closed. A developer copy is never changed.</Description>
              </label>
              <ToggleSwitch
                id="swl-addon-updates"
                on={status.addonUpdates}
                onClick={() => run("addon", () => {}, () => setAddonUpdates(!status.addonUpdates))}
              />
            </SettingsRow>
            <InlineError text={errorAt("addon")} prefix="Couldn't change it: " />
            <SettingsRow line>
              <div className="min-w-0 flex-1">
                <Title>{`Stridewell ${status.version}`}</Title>
                <Description>{updateNote(status.update, lastCheck)}</Description>
              </div>
              {versionAction(status.update) === "Restart now" ? (
                <SmallButton onClick={() => run("update", () => {}, () => installUpdate())}>Restart now</SmallButton>
              ) : (
                <SmallButton
                  onClick={() =>
                    run<string | null>(
                      "update",
                      (found) => setLastCheck(typeof found === "string" ? found : null),
                      () => checkUpdate(),
                    )
                  }
                >
                  Check now
                </SmallButton>
              )}
            </SettingsRow>
            <InlineError text={errorAt("update")} prefix="Couldn't check: " />
            <SettingsRow line>
              {confirming === "unlink" ? (
                <ConfirmPanel
                  question="Unlink this PC? Syncing stops here. Your journeys stay on this PC and on the server."
                  yes="Unlink"
                  // The question stays until Status reports the PC unlinked and setup takes over.
                  onYes={() => run("unlink", () => {}, () => unlink())}
                  onNo={() => setConfirming(null)}
                />
              ) : (
                <>
                  <div className="min-w-0 flex-1">
                    <Title>{`Linked to ${status.linkedTo ?? ""}`}</Title>
                    <Description>Unlink to stop syncing here.</Description>
                  </div>
                  <SmallButton onClick={() => setConfirming("unlink")}>Unlink</SmallButton>
                </>
              )}
            </SettingsRow>
          </SettingsCard>
          <ErrorSlot text={errorAt("unlink")} />
        </SettingsSection>

        <SettingsSection title="Your data">
          <SettingsCard>
            <SettingsRow>
              <div className="min-w-0 flex-1">
                <Title>Download all my data</Title>
                <Description>{saved ? "Saved." : "A zip with each character's newest journey."}</Description>
              </div>
              <SmallButton onClick={() => run<boolean>("data", (done) => setSaved(done === true), () => exportData())}>
                Download
              </SmallButton>
            </SettingsRow>
            <SettingsRow line>
              {confirming === "delete" ? (
                <ConfirmPanel
                  question="Delete your account and every journey on the server? You confirm in your browser, signed in with Battle.net. This can't be undone. Journeys on your PCs stay, and every PC stops syncing."
                  yes="Continue in browser"
                  danger
                  onYes={() =>
                    run(
                      "data",
                      () => {
                        setConfirming(null);
                        setDeletionStarted(true);
                      },
                      () => deleteAccount(),
                    )
                  }
                  onNo={() => setConfirming(null)}
                />
              ) : (
                <>
                  <div className="min-w-0 flex-1">
                    <Title>Delete everything</Title>
                    <Description>
                      {deletionStarted
                        ? "Finish in your browser. Once it's deleted, this PC stops syncing and shows as unlinked within a few minutes."
                        : "Removes your account and every journey from the server. Journeys on your PCs stay."}
                    </Description>
                  </div>
                  <SmallButton danger onClick={() => setConfirming("delete")}>
                    Delete
                  </SmallButton>
                </>
              )}
            </SettingsRow>
          </SettingsCard>
          <ErrorSlot text={errorAt("data")} />
        </SettingsSection>
      </div>
    </AppShell>
  );
}

function Title({ className = "", children }: { className?: string; children?: ReactNode }) {
  return <span className={`block text-sm font-medium text-text ${className}`}>{children}</span>;
}

function Description({ children }: { children?: ReactNode }) {
  return <span className="mt-1 block text-xs leading-[1.45] text-muted">{children}</span>;
}

function SmallButton(props: { danger?: boolean; onClick: () => void; children?: ReactNode }) {
  return <ActionButton size="small" className="whitespace-nowrap" {...props} />;
}

/** An area's failure under its card, without a prefix. */
function ErrorSlot({ text }: { text: string | null }) {
  return text === null ? null : <p className="mx-1 text-xs text-warn">{text}</p>;
}

/** An area's failure inside its card, right under its row. */
function InlineError({ text, prefix }: { text: string | null; prefix: string }) {
  return text === null ? null : <p className="px-3.5 pb-3 text-xs text-warn">{prefix + text}</p>;
}
