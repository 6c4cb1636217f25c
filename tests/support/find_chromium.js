// Finds the Chromium the browser tests drive: $CHROMIUM, else chromium on PATH.
"use strict";
const fs = require("fs");
const path = require("path");

function findChromium() {
  const names = process.env.CHROMIUM ? [process.env.CHROMIUM] : ["chromium", "chromium-browser"];
  for (const name of names) {
    if (name.includes("/")) {
      if (fs.existsSync(name)) return name;
      continue;
    }
    for (const dir of (process.env.PATH || "").split(path.delimiter)) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH (scripts/setup installs it)");
}

module.exports = { findChromium };
