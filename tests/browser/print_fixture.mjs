// The private CUPS of plovex-print-fixture (src/testing/print_fixture_main.cc) for the
// browser test: a real IPP Everywhere printer behind the queue "Office" and a raw queue
// "Receipt" to a TCP sink. `cups(tool, ...args)` runs an administration command against
// it; `command(line)` sends the fixture one of its commands and resolves to its answer.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';

// Where the CUPS tools are, whatever PATH holds.
function tool(name) {
  for (const dir of ['/usr/sbin', '/usr/bin', '/sbin', '/bin']) {
    if (fs.existsSync(`${dir}/${name}`)) return `${dir}/${name}`;
  }
  return name;
}

// Resolves to the fixture, or to null when it cannot run here (no CUPS, ippeveprinter
// or root: exit status 77).
export function startPrintFixture(bin) {
  if (!bin || !fs.existsSync(bin)) return Promise.resolve(null);
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => {
      if (code === 77) resolve(null); else reject(new Error(`print fixture exited ${code}: ${stderr}`));
    });
    next().then((first) => {
      const ready = JSON.parse(first);
      const env = { ...process.env, CUPS_SERVER: ready.cupsServer, LC_ALL: 'C.UTF-8' };
      resolve({
        ...ready,
        cups: (name, ...args) => {
          const r = spawnSync(tool(name), args, { env, encoding: 'utf8' });
          if (r.status !== 0) throw new Error(`${name} ${args.join(' ')}: ${r.stderr}${r.stdout}`);
          return r.stdout;
        },
        command: (line) => {
          const answer = next();
          child.stdin.write(line + '\n');
          return answer;
        },
        stop: () => new Promise((r) => {
          if (child.exitCode !== null) return r();
          child.once('exit', r);
          child.stdin.end();
        }),
      });
    });
  });
}

// A one-page PDF (US Letter, one line of text) whose cross-reference table agrees with
// its bytes.
export function onePagePdf(line = 'Plovex Print Agent test') {
  const content = `BT\n/F1 18 Tf\n72 720 Td\n(${line}) Tj\nET\n`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let pdf = '%PDF-1.1\n';
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}
