// Compiled with `tsc --noEmit` only: the declarations describe what a caller writes.
import PrintAgent, {
  AgentError, CertificateNotAcceptedError, LocalNetworkDeniedError, NotPairedError, TooManyAttemptsError,
  isJobFinished, memoryStorage, type AgentEvent, type JobStatus, type JobSummary, type Printer,
} from '@plovex/print-agent';

export async function printReceipt(code: string): Promise<JobStatus> {
  let agent: PrintAgent;
  try {
    agent = await PrintAgent.find({ lanAddresses: ['192.168.1.20'], storage: memoryStorage() });
  } catch (e) {
    if (e instanceof CertificateNotAcceptedError) console.log('open', e.openUrl);
    if (e instanceof LocalNetworkDeniedError) console.log(e.message);
    throw e;
  }
  if (!(await agent.isPaired())) {
    try {
      await agent.pair(code);
    } catch (e) {
      if (e instanceof TooManyAttemptsError) console.log(e.retryAfterSeconds);
      throw e;
    }
  }
  const printers: Printer[] = await agent.printers();
  const details = await agent.printer(printers[0].id);
  const submitted = await agent.print({
    data: new Blob(['hello\n']), contentType: 'escpos', printer: details.id, copies: 1,
  });
  const pdf = await agent.print({ data: new ArrayBuffer(8), contentType: 'pdf', mediaSize: 'A4' });
  await agent.cancel(pdf.id);
  await agent.retry(pdf.id);
  const controller = new AbortController();
  try {
    return await agent.follow(submitted.id, {
      signal: controller.signal,
      onUpdate: (job) => console.log(job.words?.text ?? job.state, job.words?.attention === true,
        job.printer?.message, isJobFinished(job)),
    });
  } catch (e) {
    if (e instanceof NotPairedError) await agent.forgetToken();
    if (e instanceof AgentError) console.log(e.status, e.agentMessage);
    throw e;
  }
}

// Events as a page shows them; the reasons a page tells apart.
export async function watch(agent: PrintAgent, signal: AbortSignal): Promise<string[]> {
  const lines: string[] = [];
  if (!(await agent.supports('events'))) return lines;
  for await (const ev of agent.events({ signal, offlineAfterMs: 5000 })) {
    const e: AgentEvent = ev;
    switch (e.type) {
      case 'job': lines.push(`${e.job.id} ${e.job.state} ${e.job.printer?.state ?? ''}`); break;
      case 'printer': lines.push(`${e.printer.id} ${e.printer.words?.text ?? ''}`); break;
      case 'printers': lines.push(e.error ?? 'printing system is back'); break;
      case 'reset': {
        const recent: JobSummary[] = await agent.jobs({ order: 'newest', limit: 50, clientId: await agent.clientId() });
        lines.push(`reset: ${recent.length} jobs`);
        break;
      }
      case 'connection': lines.push(e.state, e.error?.reason ?? ''); break;
    }
  }
  return lines;
}

export async function pairWithCode(agent: PrintAgent, code: string): Promise<string> {
  try {
    await agent.pair(code);
    return 'paired';
  } catch (e) {
    if (!(e instanceof AgentError)) throw e;
    switch (e.reason) {
      case 'wrong-code': return 'not the code the agent shows';
      case 'throttled': return `wait ${e.retryAfterSeconds ?? 60} s`;
      default: return e.message;
    }
  }
}
