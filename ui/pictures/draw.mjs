// Draws the page's pictures: the compass logo (256 x 256, RGB) and the nine
// class emblems (64 x 64, RGBA). The shapes below are the pictures' source;
// `npm run pictures` writes the PNG files into src/assets, where they are
// committed so that a build needs nothing but npm. A test checks that the
// committed files still match what this script draws.
//
// Each shape is an inside-test; a pixel's cover is the share of its 4 x 4
// sub-samples that fall inside, painted over what lies beneath.

import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";

const SAMPLES = 4;

function hex(colour) {
  const n = Number.parseInt(colour.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}

// --- shapes: functions (x, y) -> inside? -----------------------------------

const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;

const ring = (cx, cy, inner, outer) => (x, y) => {
  const d = (x - cx) ** 2 + (y - cy) ** 2;
  return d >= inner * inner && d <= outer * outer;
};

// A straight stroke of width w with round ends.
const stroke = (x1, y1, x2, y2, w) => (x, y) => {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const t = Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)));
  return (x - (x1 + t * dx)) ** 2 + (y - (y1 + t * dy)) ** 2 <= (w / 2) ** 2;
};

// Even-odd fill of a closed polygon given as [x, y] points.
const polygon = (points) => (x, y) => {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};

const both = (a, b) => (x, y) => a(x, y) && b(x, y);
const except = (a, b) => (x, y) => a(x, y) && !b(x, y);

function star(cx, cy, points, outer, inner, turn = -Math.PI / 2) {
  const out = [];
  for (let i = 0; i < points * 2; i++) {
    const r = i % 2 === 0 ? outer : inner;
    const a = turn + (i * Math.PI) / points;
    out.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return polygon(out);
}

// Points of a shape turned by `angle` around (cx, cy).
function turned(points, cx, cy, angle) {
  const c = Math.cos(angle);
  const s = Math.sin(angle);
  return points.map(([x, y]) => [cx + (x - cx) * c - (y - cy) * s, cy + (x - cx) * s + (y - cy) * c]);
}

// --- canvas ------------------------------------------------------------------

function canvas(width, height) {
  return { width, height, rgba: new Float64Array(width * height * 4) };
}

function paint(c, inside, colour, opacity = 1) {
  const [r, g, b] = typeof colour === "string" ? hex(colour) : colour;
  for (let py = 0; py < c.height; py++) {
    for (let px = 0; px < c.width; px++) {
      let hits = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          if (inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)) hits++;
        }
      }
      if (hits === 0) continue;
      const a = (hits / (SAMPLES * SAMPLES)) * opacity;
      const i = (py * c.width + px) * 4;
      const under = c.rgba[i + 3];
      const outA = a + under * (1 - a);
      for (const [k, v] of [r, g, b].entries()) {
        c.rgba[i + k] = (v * a + c.rgba[i + k] * under * (1 - a)) / outA;
      }
      c.rgba[i + 3] = outA;
    }
  }
}

// Whole bytes per pixel: RGB (the alpha dropped, so the picture must be
// opaque) or RGBA.
function bytes(c, channels) {
  const out = new Uint8Array(c.width * c.height * channels);
  for (let p = 0; p < c.width * c.height; p++) {
    for (let k = 0; k < channels; k++) {
      const v = k === 3 ? c.rgba[p * 4 + 3] * 255 : c.rgba[p * 4 + k];
      out[p * channels + k] = Math.max(0, Math.min(255, Math.round(v)));
    }
  }
  return out;
}

// --- the logo ----------------------------------------------------------------

function compass() {
  const c = canvas(256, 256);
  const ground = "#0c0b10";
  const accent = "#3aa0ff";
  const cream = "#f7f4ee";
  const muted = "#9a95a8";
  paint(c, () => true, ground);
  paint(c, circle(128, 128, 118), "#141219");
  paint(c, ring(128, 128, 104, 112), muted, 0.55);
  // Tick marks on the ring: long ones at the four quarters, short ones between.
  for (let i = 0; i < 16; i++) {
    const a = (i * Math.PI) / 8;
    const long = i % 4 === 0;
    const r1 = long ? 88 : 95;
    paint(
      c,
      stroke(128 + r1 * Math.cos(a), 128 + r1 * Math.sin(a), 128 + 101 * Math.cos(a), 128 + 101 * Math.sin(a), long ? 6 : 3),
      muted,
      long ? 0.8 : 0.5,
    );
  }
  // The rose: a faint diagonal star under the four main points.
  paint(c, star(128, 128, 4, 62, 14, -Math.PI / 4), muted, 0.35);
  const point = (angle, colour, shade) => {
    const tip = [128, 40];
    const left = [113, 128];
    const right = [143, 128];
    const centre = [128, 128];
    paint(c, polygon(turned([tip, left, centre], 128, 128, angle)), colour);
    paint(c, polygon(turned([tip, centre, right], 128, 128, angle)), shade);
  };
  point(0, accent, "#1f6fc0");
  point(Math.PI / 2, cream, "#c9c4d6");
  point(Math.PI, cream, "#c9c4d6");
  point(-Math.PI / 2, cream, "#c9c4d6");
  paint(c, circle(128, 128, 13), "#141219");
  paint(c, ring(128, 128, 7, 13), cream);
  return { name: "compass", width: 256, height: 256, channels: 3, pixels: bytes(c, 3) };
}

// --- the class emblems ---------------------------------------------------------

// Each glyph is drawn on a 64 x 64 grid around the centre (32, 32).
const glyphs = {
  warrior: [
    // Two crossed blades with their cross-guards and pommels.
    stroke(17, 17, 44, 44, 5),
    stroke(47, 17, 20, 44, 5),
    stroke(37, 49, 49, 37, 4),
    stroke(15, 37, 27, 49, 4),
    circle(49, 49, 3.5),
    circle(15, 49, 3.5),
  ],
  paladin: [
    // A shield with a cross cut out of it.
    except(
      polygon([
        [18, 15], [46, 15], [46, 31], [43, 40], [37, 47], [32, 51], [27, 47], [21, 40], [18, 31],
      ]),
      (x, y) => (Math.abs(x - 32) <= 2.5 && y >= 20 && y <= 45) || (Math.abs(y - 28) <= 2.5 && x >= 23 && x <= 41),
    ),
  ],
  hunter: [
    // An arrow flying up and to the right.
    stroke(17, 47, 43, 21, 3.5),
    polygon([[49, 15], [36, 20], [44, 28]]),
    polygon([[17, 47], [13, 43], [17, 39], [21, 43]]),
    polygon([[22, 42], [18, 38], [22, 34], [26, 38]]),
  ],
  rogue: [
    // A dagger, point down.
    polygon([[28.5, 26], [35.5, 26], [32, 52]]),
    stroke(22, 24, 42, 24, 4),
    stroke(32, 13, 32, 22, 4.5),
    circle(32, 12, 3.5),
  ],
  priest: [
    // A radiant sun.
    circle(32, 32, 9),
    ...Array.from({ length: 8 }, (_, i) => {
      const a = (i * Math.PI) / 4;
      return stroke(32 + 14 * Math.cos(a), 32 + 14 * Math.sin(a), 32 + 20 * Math.cos(a), 32 + 20 * Math.sin(a), 3.5);
    }),
  ],
  shaman: [
    // A lightning bolt.
    polygon([[36, 12], [21, 35], [31, 35], [27, 52], [43, 27], [33, 27], [39, 12]]),
  ],
  mage: [
    // A five-pointed star with a small spark beside it.
    star(30, 34, 5, 17, 7),
    star(46, 17, 4, 5, 1.8),
  ],
  warlock: [
    // A flame, its inner tongue cut out.
    except(
      polygon(
        Array.from({ length: 48 }, (_, i) => {
          const t = (i / 48) * Math.PI * 2;
          // A teardrop: round at the bottom, drawn to a point at the top.
          const r = 15 * (1 - 0.55 * Math.max(0, -Math.sin(t)) ** 1.5);
          const lift = Math.max(0, -Math.sin(t)) ** 2 * 12;
          return [32 + r * Math.cos(t) * (1 - 0.4 * Math.max(0, -Math.sin(t))), 37 + r * Math.sin(t) - lift];
        }),
      ),
      polygon([[32, 30], [27, 41], [29.5, 46], [34.5, 46], [37, 41]]),
    ),
  ],
  druid: [
    // A leaf: the lens where two circles overlap, with its vein cut out.
    except(
      both(circle(22, 22, 24), circle(42, 42, 24)),
      stroke(22, 42, 41, 23, 2.2),
    ),
    stroke(17, 47, 24, 40, 3),
  ],
};

const classColours = {
  warrior: "#c69b6d",
  paladin: "#f48cba",
  hunter: "#aad372",
  rogue: "#fff468",
  priest: "#ffffff",
  shaman: "#0070dd",
  mage: "#3fc7eb",
  warlock: "#8788ee",
  druid: "#ff7c0a",
};

function emblem(name) {
  const c = canvas(64, 64);
  const colour = hex(classColours[name]);
  const ink = hex("#17141d");
  paint(c, circle(32, 32, 31.5), mix(ink, colour, 0.2));
  paint(c, ring(32, 32, 28.5, 31.5), colour, 0.85);
  const glyph = mix(colour, [255, 255, 255], 0.12);
  for (const shape of glyphs[name]) paint(c, shape, glyph);
  return { name, width: 64, height: 64, channels: 4, pixels: bytes(c, 4) };
}

// --- PNG -------------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** Encodes 8-bit RGB (3 channels) or RGBA (4) pixels as a PNG file. */
export function encodePng({ width, height, channels, pixels }) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  const stride = width * channels;
  // Filter type "none" on every row keeps the file simple to read back.
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    Buffer.from(pixels.subarray(y * stride, (y + 1) * stride)).copy(raw, y * (stride + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Every picture of the page, by file base name. */
export function drawAll() {
  return [compass(), ...Object.keys(glyphs).map(emblem)];
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dir = new URL("../src/assets/", import.meta.url);
  for (const picture of drawAll()) {
    writeFileSync(new URL(`${picture.name}.png`, dir), encodePng(picture));
  }
}
