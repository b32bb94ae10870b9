import { AppShell } from "../frame";
import type { AccountViewProps } from "./props";

// Until the account cards exist the tab shows the frame alone.
export function AccountView({ status, onTab }: AccountViewProps) {
  return <AppShell status={status} tab="account" onTab={onTab} />;
}
