// @vitest-environment node
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { describe, expect, test } from "vitest";
import { drawAll } from "./draw.mjs";

interface Png {
  width: number;
  height: number;
  bitDepth: number;
  colourType: number;
  rows: Buffer[];
}

// Reads the PNG files this project writes: 8-bit, one IDAT stream, every row filtered "none".
function readPng(file: Buffer): Png {
  expect(file.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  let at = 8;
  let header: Omit<Png, "rows"> | undefined;
  const data: Buffer[] = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString("latin1", at + 4, at + 8);
    const body = file.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), bitDepth: body[8], colourType: body[9] };
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const h = header!;
  const stride = h.width * (h.colourType === 6 ? 4 : 3);
  const raw = inflateSync(Buffer.concat(data));
  const rows = Array.from({ length: h.height }, (_, y) => {
    expect(raw[y * (stride + 1)]).toBe(0);
    return raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
  });
  return { ...h, rows };
}

const assets = new URL("../src/assets/", import.meta.url);
const pictures = drawAll();

describe("the committed pictures", () => {
  test.each(pictures.map((p) => [p.name, p] as const))("%s.png is what the drawing script draws", (name, picture) => {
    const png = readPng(readFileSync(new URL(`${name}.png`, assets)));
    expect({ width: png.width, height: png.height, bitDepth: png.bitDepth, colourType: png.colourType }).toEqual(
      name === "compass"
        ? { width: 256, height: 256, bitDepth: 8, colourType: 2 }
        : { width: 64, height: 64, bitDepth: 8, colourType: 6 },
    );
    expect(Buffer.concat(png.rows).equals(Buffer.from(picture.pixels))).toBe(true);
  });

  test("the emblems are round: corners clear, centre opaque", () => {
    for (const p of pictures.filter((p) => p.channels === 4)) {
      const alpha = (x: number, y: number) => p.pixels[(y * 64 + x) * 4 + 3];
      expect([alpha(0, 0), alpha(63, 0), alpha(0, 63), alpha(63, 63)]).toEqual([0, 0, 0, 0]);
      expect(alpha(32, 32)).toBe(255);
    }
  });
});
