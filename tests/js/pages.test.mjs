// How the templates load the scripts under static/js: each as a module through {{asset}}, every import
// naming a file that exists, and no linked module imported by another. A page loads a module by its hashed
// name and an import reaches the plain one, so such a module would run twice.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const root = path.resolve(import.meta.dirname, "../..");
const scriptsDir = path.join(root, "static", "js");

function files(dir, pattern) {
    return fs
        .readdirSync(dir, { recursive: true, withFileTypes: true })
        .filter((entry) => entry.isFile() && pattern.test(entry.name))
        .map((entry) => path.join(entry.parentPath, entry.name));
}

const templates = files(path.join(root, "templates"), /\.html$/).map((file) => ({
    name: path.relative(root, file),
    text: fs.readFileSync(file, "utf8"),
}));

// Static and dynamic imports with a literal specifier, resolved as the browser resolves them under /static/.
function imports(file) {
    const text = fs.readFileSync(file, "utf8");
    const specifiers = [
        ...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+"([^"]+)"/gm),
        ...text.matchAll(/^\s*import\s+"([^"]+)"/gm),
        ...text.matchAll(/\bimport\("([^"]+)"\)/g),
    ].map((match) => match[1]);
    return specifiers.map((specifier) => {
        const url = new URL(specifier, `http://page/static/${path.relative(path.join(root, "static"), file)}`);
        return { specifier, rel: decodeURIComponent(url.pathname.slice("/static/".length)) };
    });
}

test("every script and style sheet tag of a template links its file through asset, scripts as modules", () => {
    const tags = templates.flatMap(({ name, text }) =>
        [...text.matchAll(/<script\b[^>]*>|<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((match) => ({
            name,
            tag: match[0],
        })),
    );
    assert.ok(tags.length > 0);
    for (const { name, tag } of tags) {
        const url = /\b(?:src|href)="(\{\{asset "([^"]+)"\}\})"/.exec(tag);
        assert.ok(url, `${name}: ${tag}`);
        assert.ok(fs.existsSync(path.join(root, "static", url[2])), `${name}: ${url[2]} is not under static/`);
        if (tag.startsWith("<script")) {
            assert.match(tag, /\btype="module"/, `${name}: ${tag}`);
        }
    }
});

const linkedScripts = (text) => [...text.matchAll(/\{\{asset "(js\/[^"]+)"\}\}/g)].map((match) => match[1]);

test("every import of a script names a file under static/", () => {
    for (const file of files(scriptsDir, /\.m?js$/)) {
        for (const { specifier, rel } of imports(file)) {
            const from = path.relative(root, file);
            assert.ok(fs.existsSync(path.join(root, "static", rel)), `${from} imports ${specifier}: no such file`);
        }
    }
});

test("no page imports a module that it also links", () => {
    const layout = templates.find(({ name }) => name === path.join("templates", "layout.html"));
    assert.ok(layout);
    for (const { name, text } of templates) {
        const linked = new Set([...linkedScripts(layout.text), ...linkedScripts(text)]);
        const seen = new Set();
        const walk = (rel, via) => {
            for (const imported of imports(path.join(root, "static", rel))) {
                assert.ok(!linked.has(imported.rel), `${name} links ${imported.rel}, which ${via} imports as well`);
                if (imported.rel.startsWith("js/") && !seen.has(imported.rel)) {
                    seen.add(imported.rel);
                    walk(imported.rel, imported.rel);
                }
            }
        };
        for (const rel of linked) {
            walk(rel, rel);
        }
    }
});
