// Lint for the browser code and the scripts around it (scripts/check runs it on every tracked script).
import js from "@eslint/js";
import globals from "globals";

// Browser globals that a missing declaration silently turns into (a stray `status` is window.status).
const confusingBrowserGlobals = ["event", "name", "status", "length", "origin", "top", "parent", "opener", "close"];

export default [
    {
        // The benchmarks' page probe is outside this check for now.
        ignores: [
            "build*/",
            "node_modules/",
            "static/vendor/",
            "static/dist/",
            "var/",
            "uploads/",
            "imports/",
            "bench/",
        ],
    },
    js.configs.recommended,
    {
        linterOptions: { reportUnusedDisableDirectives: "error" },
        rules: {
            "array-callback-return": "error",
            eqeqeq: "error",
            "no-constructor-return": "error",
            "no-promise-executor-return": "error",
            "no-self-compare": "error",
            "no-template-curly-in-string": "error",
            "no-unmodified-loop-condition": "error",
            "no-unreachable-loop": "error",
            "no-use-before-define": ["error", { functions: false }],
            "no-var": "error",
            "prefer-const": "error",
        },
    },
    {
        // The pages' scripts: ES modules that the templates load or that those import.
        files: ["static/js/**"],
        ignores: ["static/js/sw.js"],
        languageOptions: { globals: globals.browser },
        rules: { "no-restricted-globals": ["error", ...confusingBrowserGlobals] },
    },
    {
        // The offline worker: a module worker, so no importScripts (it would import), and no page globals.
        files: ["static/js/sw.js"],
        languageOptions: { globals: globals.serviceworker },
        rules: { "no-restricted-globals": ["error", "importScripts", "event", "name"] },
    },
    {
        files: ["tests/js/**", "eslint.config.mjs", "scripts/lib/**"],
        languageOptions: { globals: globals.node },
    },
    {
        // The browser suite: CommonJS under node, with functions that run in the page (page.evaluate).
        files: ["tests/browser/**"],
        languageOptions: { sourceType: "commonjs", globals: { ...globals.node, ...globals.browser } },
    },
    {
        files: ["tailwind.config.js"],
        languageOptions: { sourceType: "commonjs", globals: globals.node },
    },
];
