// The page's root: keeps the one copy of Status and chooses the view.

import { useEffect, useRef, useState } from "react";
import { onStatus, status as readStatus, type ServerCharacter, type Status } from "./commands";
import { AccountView } from "./views/account";
import { CharacterView } from "./views/character";
import { CharactersView } from "./views/characters";
import type { Tab } from "./views/props";
import { SetupView } from "./views/setup";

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
    const arrive = (next: Status) => {
      if (!mounted) return;
      const code = next.linkCode;
      if (typeof code === "string" && code !== "" && code !== lastCode.current) setForced(true);
      lastCode.current = code;
      setStatus(next);
    };
    readStatus().then(arrive, () => {
      // The first status event brings the page up instead.
    });
    const subscription = onStatus(arrive);
    subscription.catch(() => {
      // Without the event the page changes only through its own commands' answers.
    });
    return () => {
      mounted = false;
      subscription.then((stop) => stop(), () => {});
    };
  }, []);

  if (!status) return null;
  if (!status.linkedTo || forced) return <SetupView status={status} onDone={() => setForced(false)} />;
  if (open) return <CharacterView status={status} character={open} onBack={() => setOpen(null)} />;
  if (tab === "characters") return <CharactersView status={status} onTab={setTab} onOpen={setOpen} />;
  return <AccountView status={status} onTab={setTab} />;
}
