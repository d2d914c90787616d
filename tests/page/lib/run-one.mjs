// Runs the tests of one page test file whose names match a pattern, one line a test:
//   node lib/run-one.mjs core.test.mjs 'opens at its top'
// Unlike `node --test --test-name-pattern`, a pattern that matches no test fails, so a mistyped
// name never passes unseen.
import path from 'node:path';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';

const [file, pattern] = process.argv.slice(2);
if (!file || pattern === undefined) {
  console.error('usage: node lib/run-one.mjs <file>.test.mjs <name pattern>');
  process.exit(2);
}

let ran = 0;
let failed = 0;
const stream = run({ files: [path.resolve(file)], testNamePatterns: [pattern], concurrency: 1 });
stream.on('test:pass', (event) => { if (!event.skip && !event.todo) ran += 1; });
stream.on('test:fail', () => { failed += 1; });
stream.on('end', () => {
  if (failed > 0) process.exitCode = 1;
  else if (ran === 0) {
    console.error(`No test of ${file} matches "${pattern}".`);
    process.exitCode = 1;
  }
});
stream.compose(new spec()).pipe(process.stdout);
