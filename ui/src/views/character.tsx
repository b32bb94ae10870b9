import type { CharacterViewProps } from "./props";

// Until the detail exists the view is an empty page.
export function CharacterView(_: CharacterViewProps) {
  return <div className="h-full" />;
}
