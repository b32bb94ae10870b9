// @vitest-environment node
// Checks the built page in the folder SWL_UI_DIST names (the build tree's copy, which the
// desktop program embeds): its file layout, the page document and the references between
// the files. Without SWL_UI_DIST (a plain `vitest run`) there is nothing to check.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";

const dir = process.env.SWL_UI_DIST;

describe.skipIf(!dir)("the built page", () => {
  const root = dir!;
  const assets = () => readdirSync(join(root, "assets")).sort();
  const named = (base: string, ext: string) => {
    const hits = assets().filter((f) => new RegExp(`^${base}-[A-Za-z0-9_-]{8}\\.${ext}$`).test(f));
    expect(hits, `${base}.${ext}`).toHaveLength(1);
    return hits[0];
  };
  const read = (f: string) => readFileSync(join(root, "assets", f));

  test("has the page document and exactly the 22 hashed files under assets/", () => {
    expect(readdirSync(root).sort()).toEqual(["assets", "index.html"]);
    const expected = [
      named("index", "js"),
      named("index", "css"),
      named("compass", "png"),
      ...["druid", "mage", "paladin", "priest", "rogue", "shaman", "warlock", "warrior"].map((c) => named(c, "png")),
      ...["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"].map((s) => named(`geist-${s}-wght-normal`, "woff2")),
      ...["cyrillic-ext", "cyrillic", "symbols2", "vietnamese", "latin-ext", "latin"].map((s) =>
        named(`geist-mono-${s}-wght-normal`, "woff2"),
      ),
    ];
    expect(assets()).toEqual(expected.sort());
  });

  test("the page document links the script and the stylesheet by absolute path and holds nothing else", () => {
    const html = readFileSync(join(root, "index.html"), "utf8");
    const js = named("index", "js");
    const css = named("index", "css");
    const expected = [
      "<!doctype html>",
      '<html lang="en">',
      "<head>",
      '<meta charset="utf-8" />',
      "<title>Stridewell</title>",
      `<script type="module" crossorigin src="/assets/${js}"></script>`,
      `<link rel="stylesheet" crossorigin href="/assets/${css}">`,
      "</head>",
      '<body class="bg-ground">',
      '<div id="root"></div>',
      "</body>",
      "</html>",
    ];
    expect(html.split("\n").map((l) => l.trim()).filter(Boolean)).toEqual(expected);
  });

  test("the Hunter emblem travels inside the script, byte for byte", () => {
    const script = read(named("index", "js")).toString("utf8");
    const hunter = readFileSync(new URL("../src/assets/hunter.png", import.meta.url)).toString("base64");
    expect(script).toContain(`data:image/png;base64,${hunter}`);
    expect(assets().some((f) => f.startsWith("hunter"))).toBe(false);
  });

  test("every file is referred to, and every reference names a file", () => {
    const script = read(named("index", "js")).toString("utf8");
    const css = read(named("index", "css")).toString("utf8");
    const fromScript = [...script.matchAll(/\/assets\/([\w.-]+)/g)].map((m) => m[1]);
    const fromCss = [...css.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, ""));
    for (const ref of fromCss) expect(ref).toMatch(/^\/assets\//);
    const referred = new Set([...fromScript, ...fromCss.map((r) => r.replace("/assets/", ""))]);
    const others = assets().filter((f) => !/^index-/.test(f));
    expect([...referred].sort()).toEqual(others);
  });

  test("the stylesheet declares the eleven faces in order, each a variable woff2", () => {
    const css = read(named("index", "css")).toString("utf8");
    const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => {
      const family = /font-family:\s*"?([^;"]+)"?/.exec(m[1])![1];
      const file = /url\(\/assets\/([a-z0-9-]+)-wght-normal-/.exec(m[1])![1];
      expect(m[1]).toMatch(/format\("woff2-variations"\)/);
      expect(m[1]).toMatch(/font-weight:100 900/);
      expect(m[1]).toMatch(/font-display:swap/);
      expect(m[1]).toMatch(/font-style:normal/);
      return `${family}/${file}`;
    });
    expect(faces).toEqual([
      "Geist Variable/geist-cyrillic-ext",
      "Geist Variable/geist-cyrillic",
      "Geist Variable/geist-vietnamese",
      "Geist Variable/geist-latin-ext",
      "Geist Variable/geist-latin",
      "Geist Mono Variable/geist-mono-cyrillic-ext",
      "Geist Mono Variable/geist-mono-cyrillic",
      "Geist Mono Variable/geist-mono-symbols2",
      "Geist Mono Variable/geist-mono-vietnamese",
      "Geist Mono Variable/geist-mono-latin-ext",
      "Geist Mono Variable/geist-mono-latin",
    ]);
  });

  test("the stylesheet puts the seventeen colour tokens on the root and keeps WebKit's prefix", () => {
    const css = read(named("index", "css")).toString("utf8");
    const tokens: Record<string, string> = {
      ground: "#07060a", panel: "#0c0b10", tab: "#1c1a23", line: "#1f1d26", "line-soft": "#1a1820",
      outline: "#2a2733", text: "#ece9f2", muted: "#9a95a8", faint: "#6f6a7d", cream: "#f7f4ee",
      ink: "#17141d", accent: "#3aa0ff", "accent-soft": "#12233a", warn: "#e5b84a", "warn-line": "#3d3215",
      danger: "#ff8a80", "danger-line": "#4a2526",
    };
    const root = /:root,:host\{([^}]*)\}/.exec(css)![1];
    const declared = Object.fromEntries(
      [...root.matchAll(/--color-([a-z-]+):([^;]+)/g)].map((m) => [m[1], m[2].trim()]),
    );
    expect(declared).toEqual(tokens);
    const flat = root.replace(/,\s+/g, ",");
    expect(flat).toContain('--font-sans:"Geist Variable",system-ui,sans-serif');
    expect(flat).toContain('--font-mono:"Geist Mono Variable",ui-monospace,monospace');
    expect(css).toMatch(/-webkit-user-select:none/);
    expect(css).not.toMatch(/@keyframes|transition:/);
  });
});
