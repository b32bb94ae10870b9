// The result of one test file, read from the JSON report of the run of every
// page test file:
//
//   node checks/file_result.mjs <report.json> <test file>
//
// Prints the file's failures (or why it did not run) and exits 0 only when
// the file ran and passed, so that each test file is a result of its own.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";

const [reportPath, testFile] = process.argv.slice(2);
if (!reportPath || !testFile) {
  console.error("usage: node checks/file_result.mjs <report.json> <test file>");
  process.exit(2);
}

let report;
try {
  report = JSON.parse(readFileSync(reportPath, "utf8"));
} catch (error) {
  console.error(`no report of the page tests' run at ${reportPath}: ${error.message}`);
  process.exit(1);
}

const wanted = resolve(testFile);
const result = (report.testResults ?? []).find((r) => resolve(r.name) === wanted);
if (!result) {
  console.error(`${testFile} is not in the run's report (${reportPath})`);
  process.exit(1);
}

const counts = {};
for (const test of result.assertionResults ?? []) {
  counts[test.status] = (counts[test.status] ?? 0) + 1;
  if (test.status !== "failed") continue;
  console.log(`FAIL ${testFile} > ${[...(test.ancestorTitles ?? []), test.title].join(" > ")}`);
  for (const message of test.failureMessages ?? []) console.log(message);
  console.log("");
}
// A failure of the file itself: one that would not load, or a worker that did not start.
if (result.message) console.log(`${testFile}: ${result.message}`);
console.log(
  `${testFile}: ${result.status}; tests ${Object.entries(counts).map(([status, n]) => `${status} ${n}`).join(", ") || "none"}`,
);
process.exit(result.status === "passed" ? 0 : 1);
