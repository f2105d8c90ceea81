// The reference JavaScript PMTiles decoder (npm package `pmtiles`, run with node through
// tools/pmtiles_js.mjs), as the tests' independent reader of archives: installed into the build
// folder on first use.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

// Installs the package when it is missing (one test at a time, under a lock); false when it
// cannot be installed.
inline bool installpmtilesjs() {
  std::string dir = NPM_DIR;
  std::string cmd = "mkdir -p '" + dir + "' && flock '" + dir + "/.lock' sh -c 'test -f '" + dir +
                    "'/node_modules/pmtiles/package.json || npm install --silent --no-audit " +
                    "--no-fund --prefix '" + dir + "' pmtiles@4 >&2'";
  RunResult r = runprogram("/bin/sh", {"/bin/sh", "-c", cmd}, "", "", 300000);
  EXPECT_EQ(r.status, 0) << "installing the npm package pmtiles failed: " << r.err;
  return r.status == 0;
}

// Runs the script with the positions written to a file; its JSON answer.
inline nlohmann::json runpmtilesjs(const std::string& archive,
                                   const std::vector<TileKey>& positions) {
  if (!installpmtilesjs()) return nullptr;
  TempDir dir;
  std::string text;
  for (auto [z, x, y] : positions) {
    text += std::to_string(z) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  writetext(dir / "positions.txt", text);
  RunResult r = runprogram(
      "/usr/bin/env", {"/usr/bin/env", "node", PMTILES_JS, NPM_DIR, archive, dir / "positions.txt"},
      "", "", 300000);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out);
}

inline std::string sha256hex(const Bytes& b) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}
