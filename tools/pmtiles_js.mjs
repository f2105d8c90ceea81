// Reads a PMTiles archive with the reference JavaScript decoder (the npm package `pmtiles`) and
// prints what it finds as one JSON object, so that tests can check archives against a reader this
// project did not write.
//
//   node tools/pmtiles_js.mjs NPM_DIR ARCHIVE POSITIONS   header, metadata and the SHA-256 of each
//                                                        tile asked for (null: no tile there)
//   node tools/pmtiles_js.mjs NPM_DIR --ids POSITIONS     the decoder's tile id of each position
//
// NPM_DIR is the folder `npm install --prefix NPM_DIR pmtiles` installed into; POSITIONS a text
// file of "z x y" lines.
import { createHash } from "node:crypto";
import { open, readFile } from "node:fs/promises";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [npmdir, archive, positionsfile] = process.argv.slice(2);
const pmtiles = await import(
  pathToFileURL(join(npmdir, "node_modules", "pmtiles", "dist", "esm", "index.js")).href
);
const positions = (await readFile(positionsfile, "utf8"))
  .split("\n")
  .filter((l) => l.trim() !== "")
  .map((l) => l.trim().split(/\s+/).map(Number));

if (archive === "--ids") {
  process.stdout.write(JSON.stringify(positions.map(([z, x, y]) => pmtiles.zxyToTileId(z, x, y))));
} else {
  // A source that reads the archive's bytes from the file with positioned reads.
  const file = await open(archive, "r");
  const source = {
    getKey: () => archive,
    getBytes: async (offset, length) => {
      const buf = Buffer.alloc(length);
      const { bytesRead } = await file.read(buf, 0, length, offset);
      const data = buf.buffer.slice(buf.byteOffset, buf.byteOffset + bytesRead);
      return { data };
    },
  };
  const p = new pmtiles.PMTiles(source);
  const header = await p.getHeader();
  const metadata = await p.getMetadata();
  const tiles = [];
  for (const [z, x, y] of positions) {
    const t = await p.getZxy(z, x, y);
    tiles.push(t ? createHash("sha256").update(new Uint8Array(t.data)).digest("hex") : null);
  }
  await file.close();
  process.stdout.write(JSON.stringify({ header, metadata, tiles }));
}
