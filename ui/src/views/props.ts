import type { ServerCharacter, Status } from "../commands";

export type Tab = "characters" | "account";

export interface SetupViewProps {
  status: Status;
  /** Ends the setup view once its last step is confirmed. */
  onDone: () => void;
}

export interface CharacterViewProps {
  status: Status;
  /** The record as read when it was opened. */
  character: ServerCharacter;
  onBack: () => void;
}

export interface CharactersViewProps {
  status: Status;
  onTab: (tab: Tab) => void;
  onOpen: (character: ServerCharacter) => void;
}

export interface AccountViewProps {
  status: Status;
  onTab: (tab: Tab) => void;
}
