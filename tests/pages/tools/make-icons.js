// Draws the agent's mark into ui/logo.png (128 x 128) and ui/tray.png (64 x 64, RGBA) using only
// Node's built-in modules. Run by hand when the mark changes: node tests/pages/tools/make-icons.js
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const BRAND = [0xff, 0x7a, 0x00];
const ACCENT = [0xff, 0xb0, 0x00];
const NAVY = [0x09, 0x14, 0x2c];
const WHITE = [0xff, 0xff, 0xff];

// Coverage-based drawing on a unit square: each shape answers whether a point (0..1) is inside.
function roundedSquare(x, y, inset, radius) {
  const lo = inset,
    hi = 1 - inset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const cx = Math.min(Math.max(x, lo + radius), hi - radius);
  const cy = Math.min(Math.max(y, lo + radius), hi - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius;
}
const disc = (x, y, cx, cy, r) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;

function mark(x, y, inset) {
  const scale = 1 - 2 * inset;
  // Point in the mark's own unit square.
  const u = (x - inset) / scale,
    v = (y - inset) / scale;
  if (!roundedSquare(x, y, inset, 0.22 * scale)) return null;
  if (disc(u, v, 0.71, 0.29, 0.085)) return WHITE;
  const inRing = disc(u, v, 0.5, 0.52, 0.29) && !disc(u, v, 0.5, 0.52, 0.175);
  if (inRing) return NAVY;
  const t = Math.min(1, Math.max(0, (u + v) / 2));
  return BRAND.map((c, i) => Math.round(c + (ACCENT[i] - c) * t));
}

function render(size, inset) {
  const ss = 4;
  const px = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let pxl = 0; pxl < size; pxl++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const c = mark((pxl + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size, inset);
          if (c) {
            r += c[0];
            g += c[1];
            b += c[2];
            a += 1;
          }
        }
      }
      const o = (py * size + pxl) * 4;
      if (a) {
        px[o] = Math.round(r / a);
        px[o + 1] = Math.round(g / a);
        px[o + 2] = Math.round(b / a);
      }
      px[o + 3] = Math.round((a / (ss * ss)) * 255);
    }
  }
  return px;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6; // 8-bit RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++)
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const ui = path.resolve(__dirname, '../../../ui');
fs.writeFileSync(path.join(ui, 'logo.png'), png(128, render(128, 0)));
fs.writeFileSync(path.join(ui, 'tray.png'), png(64, render(64, 2 / 64)));
