import type { SetupViewProps } from "./props";

// Until the setup steps exist the view is an empty page.
export function SetupView(_: SetupViewProps) {
  return <div className="h-full" />;
}
