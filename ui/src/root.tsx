// The page's root: keeps the one copy of Status and chooses the view.

import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { onStatus, status as readStatus, type ServerCharacter, type Status } from "./commands";
import { AccountView } from "./views/account";
import { CharacterView } from "./views/character";
import { CharactersView } from "./views/characters";
import type { Tab } from "./views/props";
import { SetupView } from "./views/setup";

// A Status that arrived while the page was hidden and waits to be drawn, with whether a
// link code among the arrivals it replaced forces the setup view.
interface Kept {
  status: Status;
  force: boolean;
}

const hidden = () => document.visibilityState === "hidden";

export function AppRoot() {
  const [status, setStatus] = useState<Status | null>(null);
  const [forced, setForced] = useState(false);
  const [tab, setTab] = useState<Tab>("characters");
  const [open, setOpen] = useState<ServerCharacter | null>(null);
  // The link code of the Status before the newest, compared at every arrival rather than
  // every drawing, so two arrivals drawn together still count as a change.
  const lastCode = useRef<string | null | undefined>(undefined);

  useEffect(() => {
    let mounted = true;
    // Drawing a Status redraws the whole view, which for thousands of characters costs the
    // web process far more than anything else it does while the popover is hidden. So a
    // hidden page keeps the newest Status and draws it when it is shown. A Status with
    // another `lastSynced` (the first one included) is drawn at once all the same: the
    // views read the server's lists again on that change, and those are to be current when
    // the popover opens.
    let kept: Kept | null = null;
    let drawnSynced: number | null | undefined = undefined;
    const draw = (next: Status, force: boolean) => {
      kept = null;
      drawnSynced = next.lastSynced;
      if (force) setForced(true);
      setStatus(next);
    };
    const arrive = (next: Status) => {
      if (!mounted) return;
      const code = next.linkCode;
      const force = (typeof code === "string" && code !== "" && code !== lastCode.current) || (kept?.force ?? false);
      lastCode.current = code;
      if (hidden() && next.lastSynced === drawnSynced) kept = { status: next, force };
      else draw(next, force);
    };
    const shown = () => {
      if (hidden() || !kept) return;
      const { status: next, force } = kept;
      // Drawn before the event returns, so the first frame on screen is the new one.
      flushSync(() => draw(next, force));
    };
    document.addEventListener("visibilitychange", shown);
    readStatus().then(arrive, () => {
      // The first status event brings the page up instead.
    });
    const subscription = onStatus(arrive);
    subscription.catch(() => {
      // Without the event the page changes only through its own commands' answers.
    });
    return () => {
      mounted = false;
      document.removeEventListener("visibilitychange", shown);
      subscription.then((stop) => stop(), () => {});
    };
  }, []);

  if (!status) return null;
  if (!status.linkedTo || forced) return <SetupView status={status} onDone={() => setForced(false)} />;
  if (open) return <CharacterView status={status} character={open} onBack={() => setOpen(null)} />;
  if (tab === "characters") return <CharactersView status={status} onTab={setTab} onOpen={setOpen} />;
  return <AccountView status={status} onTab={setTab} />;
}
