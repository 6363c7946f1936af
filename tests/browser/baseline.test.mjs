// The pages' style and scripts (assets/) against the browser baseline of .browserslistrc: no CSS
// feature (stylelint-no-unsupported-browser-features) and no script API (eslint-plugin-compat)
// that the oldest engine we ship lacks, and no syntax past the language level it runs. A use that
// is guarded on purpose carries a disable comment that says why; one without a reason fails.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { ESLint } from 'eslint';
import compat from 'eslint-plugin-compat';
import stylelint from 'stylelint';

import { sourcePath } from './lib/harness.mjs';

// ES2022: every syntax of it runs in Chromium 102; a later one (the RegExp v flag, say) does not.
const LANGUAGE_LEVEL = 2022;
const CSS_FILES = ['compact.css'];
const PAGES = ['friends.html', 'login.html'];
const SCRIPTS = ['compact.js', 'friends.js', 'login.js'];

const STYLE_CONFIG = {
  plugins: ['stylelint-no-unsupported-browser-features'],
  reportDescriptionlessDisables: true,
  reportNeedlessDisables: true,
  rules: {
    'plugin/no-unsupported-browser-features': [true, { severity: 'error', ignorePartialSupport: true }],
  },
};

const asset = (name) => sourcePath('assets', name);

// The CSS of an asset: a style sheet whole, a page its inline style elements.
function styleOf(name) {
  const text = readFileSync(asset(name), 'utf8');
  if (name.endsWith('.css')) return text;
  return [...text.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((match) => match[1]).join('\n');
}

// The problems stylelint finds in `code`, as if it stood in assets/<name> (browserslist finds
// .browserslistrc from there).
async function styleProblems(name, code) {
  const { results } = await stylelint.lint({ code, codeFilename: asset(name), config: STYLE_CONFIG });
  const [result] = results;
  return [
    ...result.warnings.map((w) => `${w.line}: ${w.text}`),
    ...(result.descriptionlessDisables ?? []).flatMap((d) => d.warnings.map((w) => `${w.line}: ${w.text}`)),
    ...(result.needlessDisables ?? []).flatMap((d) => d.warnings.map((w) => `${w.line}: ${w.text}`)),
  ];
}

const eslint = new ESLint({
  cwd: sourcePath(),
  overrideConfigFile: true,
  overrideConfig: [{
    files: ['**/*.js'],
    plugins: { compat },
    languageOptions: { ecmaVersion: LANGUAGE_LEVEL, sourceType: 'script' },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: { 'compat/compat': 'error' },
  }],
});

async function scriptProblems(name, code) {
  const [result] = await eslint.lintText(code, { filePath: asset(name) });
  const problems = result.messages.map((m) => `${m.line}: ${m.message}`);
  // A disable comment says why after "--".
  for (const [index, line] of code.split('\n').entries()) {
    if (/eslint-disable/.test(line) && !/eslint-disable\S*\s+\S+\s+--\s+\S/.test(line)) {
      problems.push(`${index + 1}: a disable comment without its reason`);
    }
  }
  return problems;
}

test('the style sheets and the pages\' inline styles use nothing newer than the baseline', async () => {
  for (const name of [...CSS_FILES, ...PAGES]) {
    assert.deepEqual(await styleProblems(name, styleOf(name)), [], name);
  }
});

test('the scripts use no API nor syntax newer than the baseline', async () => {
  for (const name of SCRIPTS) {
    assert.deepEqual(await scriptProblems(name, readFileSync(asset(name), 'utf8')), [], name);
  }
});

// The lint sees what the window's engine lacks: the rule that once hid nothing there, and others;
// a guarded use passes only with its reason.
test('newer features are reported unless guarded with a reason', async () => {
  const styles = [
    ['#screen>.row:first-child:has([data-act=home]){display:none!important}', /css-has/],
    ['@container (min-width:400px){.row{padding:0}}', /css-container-queries/],
    ['/* stylelint-disable-next-line plugin/no-unsupported-browser-features */\n' +
      'a:has(b){color:red}', /without a description|description/i],
  ];
  for (const [code, expected] of styles) {
    const problems = await styleProblems('compact.css', code);
    assert.ok(problems.some((p) => expected.test(p)), `${code}: ${problems}`);
  }
  assert.deepEqual(await styleProblems('compact.css',
    '/* stylelint-disable-next-line plugin/no-unsupported-browser-features -- a plain rule above ' +
    'does the same where :has() is unknown */\na:has(b){color:red}'), []);

  const scripts = [
    ['new Highlight();', /Highlight is not supported in Chrome 102/],
    ['const words = /[\\p{L}--[a-z]]/v;', /Invalid regular expression|Parsing error/],
    ['// eslint-disable-next-line compat/compat\nnew Highlight();', /without its reason/],
  ];
  for (const [code, expected] of scripts) {
    const problems = await scriptProblems('friends.js', code);
    assert.ok(problems.some((p) => expected.test(p)), `${code}: ${problems}`);
  }
  // eslint-plugin-compat knows a feature test as the guard.
  assert.deepEqual(await scriptProblems('friends.js',
    "// Highlights only where the engine has them.\nif (typeof Highlight === 'function') new Highlight();"), []);
});
