import { basename } from "node:path";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // The Hunter emblem travels inside the page script; every other file keeps
    // its own hashed name, so the shell's asset table lists exactly those.
    assetsInlineLimit: (file) => basename(file) === "hunter.png",
    // One chunk and no dynamic imports: nothing to preload.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "pictures/**/*.test.ts", "checks/**/*.test.ts"],
    setupFiles: ["src/test-setup.ts"],
    // Times are checked against one known zone; tests that need another switch it themselves.
    env: { TZ: "Europe/London" },
    // No test waits for time to pass: one runs in milliseconds, and only a
    // hang, not a busy machine, reaches a minute.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
