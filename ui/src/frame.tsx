export function AppRoot() {
  return <p className="text-muted select-text text-xs">Stridewell</p>;
}
