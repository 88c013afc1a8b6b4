// Builds what the pages load from /static/, called by scripts/assets after the style sheet is compiled:
//
// - the icon font cut down to the icons that templates and scripts name (`fa-solid fa-NAME`), with the rules
//   for those icons appended to the style sheet (static/css/app.css, static/fonts/icons.woff2);
// - static/dist/: every asset under a name that carries its content hash ("css/app.0123456789abcdef.css"),
//   beside a copy under its plain name (so relative references inside style sheets and modules resolve),
//   each with a gzip-compressed ".gz" sibling when that is smaller; and manifest.json, which maps each
//   asset's path under static/ to its hashed path under static/dist/ (read by the `asset` template function).
//
// Files are rewritten only when their bytes change, and files of earlier builds are removed.
//
//   node scripts/lib/build-assets.mjs ROOT TAILWIND_OUTPUT
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

import subsetFont from "subset-font";

const root = path.resolve(process.argv[2] || ".");
const tailwindOutput = path.resolve(process.argv[3] || path.join(root, "build-assets", "tailwind.css"));
const staticDir = path.join(root, "static");
const distDir = path.join(staticDir, "dist");
const iconPackage = path.join(root, "node_modules", "@fortawesome", "fontawesome-free");

// Hex digits of the content hash in a versioned name; the server recognises versioned names by them.
const hashLength = 16;
const compressible = new Set([".css", ".js", ".mjs", ".svg", ".json", ".map", ".txt", ".html", ".xml"]);
// Under static/ but not served as built assets: the style sheet's source and the build's own output.
const notAssets = new Set(["css/tailwind.css", "dist"]);

function walk(dir, base = dir, out = []) {
    if (!fs.existsSync(dir)) {
        return out;
    }
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) {
            walk(full, base, out);
        } else if (entry.isFile()) {
            out.push(path.relative(base, full).split(path.sep).join("/"));
        }
    }
    return out.sort();
}

// Writes the bytes unless the file already holds them, so unchanged files keep their modification time.
function writeIfChanged(file, bytes) {
    if (fs.existsSync(file) && fs.readFileSync(file).equals(bytes)) {
        return;
    }
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const tmp = `${file}.tmp-${process.pid}`;
    fs.writeFileSync(tmp, bytes);
    fs.renameSync(tmp, file);
}

// Icon names used by the templates, scripts and handlers, with their code points from the icon set's style sheet.
function usedIcons() {
    const css = fs.readFileSync(path.join(iconPackage, "css", "all.min.css"), "utf8");
    const codepoints = new Map();
    // A code point is written in hex (\f067), as an escaped character (\+) or as the character itself (A).
    for (const rule of css.matchAll(/((?:\.fa-[a-z0-9-]+,?)+)\{--fa:"(\\[0-9a-f]+ ?|\\[^0-9a-f]|[^"\\])"\}/g)) {
        const value = rule[2];
        const hex = /^\\([0-9a-f]+) ?$/.exec(value);
        const codepoint = hex ? parseInt(hex[1], 16) : value.slice(-1).codePointAt(0);
        for (const selector of rule[1].split(",")) {
            codepoints.set(selector.slice(".fa-".length), codepoint);
        }
    }
    const sources = [
        ...walk(path.join(root, "templates")).map((f) => path.join(root, "templates", f)),
        ...walk(path.join(staticDir, "js")).map((f) => path.join(staticDir, "js", f)),
        // Handlers name icons in page data too (the poll form's "fas fa-poll").
        ...walk(path.join(root, "src", "handlers")).map((f) => path.join(root, "src", "handlers", f)),
    ];
    const names = new Set();
    const unknown = [];
    for (const file of sources) {
        const text = fs.readFileSync(file, "utf8");
        for (const match of text.matchAll(/\bfa-([a-z0-9-]+)/g)) {
            if (codepoints.has(match[1])) {
                names.add(match[1]);
            }
        }
        // An icon the set does not have would show as an empty square.
        for (const match of text.matchAll(/\b(?:fa-solid|fas) fa-([a-z0-9-]+)/g)) {
            if (!codepoints.has(match[1])) {
                unknown.push(`${path.relative(root, file)}: fa-${match[1]}`);
            }
        }
    }
    if (unknown.length > 0) {
        throw new Error(`icons the icon set does not have:\n${unknown.join("\n")}`);
    }
    return [...names].sort().map((name) => ({ name, codepoint: codepoints.get(name) }));
}

function iconRules(icons, fontURL) {
    const lines = [
        `@font-face{font-family:"Doorstep Icons";font-style:normal;font-weight:900;font-display:block;` +
            `src:url(${fontURL}) format("woff2")}`,
        `.fa-solid,.fas{-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;display:inline-block;` +
            `font-family:"Doorstep Icons";font-feature-settings:normal;font-style:normal;font-synthesis:none;` +
            `font-variant:normal;font-weight:900;line-height:1;text-align:center;text-rendering:auto;width:1.25em}`,
        `.fa-solid::before,.fas::before{content:var(--fa)}`,
    ];
    for (const icon of icons) {
        lines.push(`.fa-${icon.name}{--fa:"\\${icon.codepoint.toString(16)}"}`);
    }
    return lines.join("\n") + "\n";
}

function contentHash(bytes) {
    return crypto.createHash("sha256").update(bytes).digest("hex").slice(0, hashLength);
}

function versionedName(rel, hash) {
    const ext = path.posix.extname(rel);
    return `${rel.slice(0, rel.length - ext.length)}.${hash}${ext}`;
}

async function main() {
    const icons = usedIcons();
    const fullFont = fs.readFileSync(path.join(iconPackage, "webfonts", "fa-solid-900.woff2"));
    const text = icons.map((icon) => String.fromCodePoint(icon.codepoint)).join("");
    const font = await subsetFont(fullFont, text || " ", { targetFormat: "woff2" });
    const tailwind = fs.readFileSync(tailwindOutput, "utf8");

    writeIfChanged(path.join(staticDir, "fonts", "icons.woff2"), font);
    writeIfChanged(
        path.join(staticDir, "fonts", "LICENSE.txt"),
        fs.readFileSync(path.join(iconPackage, "LICENSE.txt")),
    );
    writeIfChanged(
        path.join(staticDir, "css", "app.css"),
        Buffer.from(tailwind + iconRules(icons, "../fonts/icons.woff2")),
    );
    // The older build copied the whole icon set here.
    fs.rmSync(path.join(staticDir, "vendor", "fontawesome"), { recursive: true, force: true });

    // Assets by path under static/; the style sheet's versioned copy names the versioned font.
    const assets = new Map();
    for (const rel of walk(staticDir)) {
        if (!notAssets.has(rel) && !notAssets.has(rel.split("/")[0]) && !rel.endsWith(".gz")) {
            assets.set(rel, fs.readFileSync(path.join(staticDir, rel)));
        }
    }
    const manifest = {};
    const fontRel = "fonts/icons.woff2";
    const order = [fontRel, ...[...assets.keys()].filter((rel) => rel !== fontRel)];
    const outputs = new Map();
    for (const rel of order) {
        let bytes = assets.get(rel);
        let plain = bytes;
        if (rel === "css/app.css") {
            const fontName = path.posix.basename(manifest[fontRel]);
            bytes = Buffer.from(tailwind + iconRules(icons, `../fonts/${fontName}`));
            plain = bytes;
        }
        manifest[rel] = versionedName(rel, contentHash(bytes));
        outputs.set(manifest[rel], bytes);
        outputs.set(rel, plain);
    }
    for (const [rel, bytes] of [...outputs]) {
        if (compressible.has(path.posix.extname(rel))) {
            const gz = zlib.gzipSync(bytes, { level: 9 });
            if (gz.length < bytes.length) {
                outputs.set(`${rel}.gz`, gz);
            }
        }
    }
    outputs.set("manifest.json", Buffer.from(JSON.stringify(manifest, null, 2) + "\n"));

    for (const [rel, bytes] of outputs) {
        writeIfChanged(path.join(distDir, rel), bytes);
    }
    for (const rel of walk(distDir)) {
        if (!outputs.has(rel)) {
            fs.rmSync(path.join(distDir, rel));
        }
    }
}

main().catch((err) => {
    console.error(err);
    process.exit(1);
});
