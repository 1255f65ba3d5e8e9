// Types of the Plovex Print Agent client.

export declare const DEFAULT_PORT: 9419;
export declare const DEFAULT_HTTPS_PORT: 9443;

/** Where the token and the client id are kept: localStorage by default. Methods may
 *  return promises. */
export interface TokenStorage {
  getItem(key: string): string | null | Promise<string | null>;
  setItem(key: string, value: string): void | Promise<void>;
  removeItem(key: string): void | Promise<void>;
}

export interface ClientOptions {
  /** Default: localStorage where the page has it, else memory. */
  storage?: TokenStorage;
  /** Sent with pairing and jobs; default: made once and kept in `storage`. */
  clientId?: string;
  /** Default: globalThis.fetch. */
  fetch?: typeof fetch;
  /** How long a request waits for the agent's answer; default 15000. */
  timeoutMs?: number;
  /** Further tries of a request that is safe to repeat, after no answer or 502/503/504; default 2. */
  retries?: number;
  /** Pause before the first further try (doubling after); default 500. */
  retryDelayMs?: number;
  /** Polling interval of `follow` on an agent without an event stream; default 1000. */
  pollIntervalMs?: number;
  /** How long `follow` keeps trying while the agent does not answer; default 30000. */
  followOutageMs?: number;
  /** How long `events()` says "reconnecting" before "offline"; default 15000. */
  offlineAfterMs?: number;
  /** The longest pause of `events()` between tries; default 10000. */
  maxRetryDelayMs?: number;
  /** An event stream that sends nothing (not even its keep-alive) this long is opened again; default 45000. */
  idleTimeoutMs?: number;
}

export interface FindOptions extends ClientOptions {
  /** LAN addresses (IP or host name, or a full URL) tried after this computer. */
  lanAddresses?: string[];
  /** Try this computer first (default true). */
  loopback?: boolean;
  /** Reach LAN agents over HTTPS; default: when the page itself is https. */
  https?: boolean;
  /** Default 9419. */
  port?: number;
  /** Default 9443. */
  httpsPort?: number;
  /** Time for each address to answer; default 2500. */
  findTimeoutMs?: number;
}

export interface Health {
  agent: string;
  status: string;
  version: string;
  platform: string;
  paired: boolean;
  clientCount: number;
  listen: string;
  lanShareEnabled: boolean;
  lanHttpURLs: string[] | null;
  lanHttpsURLs: string[] | null;
  lanHttpsPort: string;
  /** Only for callers on this computer or of a trusted origin. */
  pairingCode?: string;
  printerCount?: number;
  queue?: { total: number; queued: number; processing: number; completed: number; failed: number; cancelled: number };
  /** What this agent offers ("events", "printer-details", ...); absent on older agents. */
  features?: string[];
  /** What needs a person; only for callers on this computer or of a trusted origin.
   * `failedJobs`: jobs that ended without printing, not yet seen; `words`: the
   * printer's reasons in the agent's words ("Out of paper"). */
  attention?: { failedJobs: number; printers: { id: string; name: string; reasons: string[]; words: string }[] };
  [key: string]: unknown;
}

/** A printer's state in the agent's words (the status page shows the same). */
export interface PrinterWords {
  /** "Ready", "Printing", "Paused", "Stopped" or "Not accepting jobs". */
  label: string;
  /** The label with the reasons in words: "Paused: out of paper". Show this. */
  text: string;
  /** A reason needs a person, or the queue refuses jobs. */
  attention?: true;
}

export interface Printer {
  id: string;
  name: string;
  isDefault?: boolean;
  isRaw?: boolean;
  shareName?: string;
  contentTypes?: string[];
  mediaSizes?: string[];
  /** Present when the printing system told the printer's state. */
  words?: PrinterWords;
  [key: string]: unknown;
}

export type ContentType = 'pdf' | 'escpos' | 'zpl' | 'tspl' | 'dpl';
export type AgentJobState = 'queued' | 'processing' | 'completed' | 'failed' | 'cancelled';
export type PrinterJobState = 'pending' | 'held' | 'processing' | 'stopped' | 'canceled' | 'aborted' | 'completed';

/** The job as the print queue sees it, where the agent reports it. */
export interface PrinterJob {
  queue: string;
  jobId: number | string;
  state: PrinterJobState;
  reasons: string[];
  /** What the queue's printer last said (display only: it may concern another job). */
  message?: string;
  updatedAt: string;
}

/** What people read about a job, in the agent's words: where it is and why. Show
 *  `text` rather than `state`, `error` or IPP keywords: "Printed" only when the print
 *  queue completed the job and nothing said it was refused. */
export interface JobWords {
  /** "Queued", "Sending", "Waiting", "Held", "Printing", "Printed", "Sent", "Failed",
   *  "Cancelled", "Refused", "Gone", "Not printed", "Ended", ... */
  label: string;
  /** One sentence: "Waiting in Office: the queue is paused", "Sent to the printer". */
  text: string;
  outcome: 'pending' | 'printed' | 'sent' | 'not-printed' | 'unknown';
  /** Ended without printing (not cancelled through the agent): asks for attention. */
  attention?: true;
}

/** What a network printer has to do with a job: the agent waits for it, or it
 * reported a condition when the job was sent. */
export interface DeviceState {
  state: 'waiting' | 'error' | 'warning';
  /** "printer-unreachable", or the printer's own ("media-empty-error", ...). */
  reasons: string[];
  /** In words: "Label printer at 10.0.0.7: out of labels". */
  message: string;
  /** The connection's error, while the printer cannot be reached. */
  error?: string;
  since: string;
  /** The next try, while waiting (absent for a job waiting behind others). */
  nextTryAt?: string;
}

/** GET /v1/tcp-printers/{address}/status. */
export interface TcpPrinterStatus {
  address: string;
  language: 'zpl' | 'escpos';
  state: 'ready' | 'warning' | 'error' | 'silent' | 'unreachable';
  reasons: string[];
  message: string;
  error?: string;
  learntAt: string;
  /** Asked for this call. */
  fresh: boolean;
}

/** A job's status (submission, GET /v1/jobs/{id}, cancel, retry, events). */
export interface JobStatus {
  id: string;
  state: AgentJobState;
  error?: string;
  updatedAt: string;
  printer?: PrinterJob;
  device?: DeviceState;
  /** In GET /v1/jobs/{id}, the listing and events (not in submission, cancel and
   *  retry answers). */
  words?: JobWords;
  [key: string]: unknown;
}

/** An entry of GET /v1/jobs. */
export interface JobSummary extends JobStatus {
  clientId: string;
  destination: 'system' | 'tcp';
  printerId: string;
  address: string;
  contentType: string;
  copies: number;
  mediaSize: string;
  /** The client id of the paired app whose token submitted the job; absent for the
   * owner of the computer's jobs (an app only ever lists its own). */
  owner?: string;
  /** Present for a job taken from a tenant server's queue. */
  pulled?: true;
}

export type PrintData = Blob | ArrayBuffer | ArrayBufferView | string;

export interface PrintJob {
  /** The document: Base64 is done here. */
  data?: PrintData;
  /** Already Base64 (instead of `data`). */
  payloadBase64?: string;
  /** Default: "pdf" for a Blob of type application/pdf, else required. */
  contentType?: ContentType;
  /** Made when absent; the same id submitted again answers the job's status (another
   * app's id is refused: 409 "job id is in use"). */
  id?: string;
  clientId?: string;
  /** A print queue (destination "system"); empty for the default queue. */
  printer?: string;
  /** "HOST:PORT" of a raw TCP printer (destination "tcp"). */
  address?: string;
  destination?: 'system' | 'tcp';
  copies?: number;
  mediaSize?: '80mm' | '58mm' | 'A4' | 'Letter' | string;
  /** The job's name in the print queue (default: its id). */
  title?: string;
  /** TCP printers: seconds to wait for a printer that is off or cannot print (0..600;
   * default 60; 0: no waiting). */
  waitForPrinterSeconds?: number;
  /** PDF jobs to a print queue: one- or two-sided (two-sided is refused where the
   * printer has no duplex, and for network printers). */
  sides?: 'one-sided' | 'two-sided-long-edge' | 'two-sided-short-edge';
}

/** The filters and order of `jobs()`. */
export interface JobsFilter {
  state?: AgentJobState;
  clientId?: string;
  /** 1 to 1000; the agent's default is 100. */
  limit?: number;
  /** "newest": the most recently changed first; default ascending ids. */
  order?: 'newest';
}

export type ConnectionState = 'connected' | 'reconnecting' | 'offline';

/** What `events()` yields. `id` is the event's id, for `lastEventId`. */
export type AgentEvent =
  | { type: 'job'; id: string | null; job: JobSummary }
  | { type: 'printer'; id: string | null; printer: Printer }
  /** The printing system went away (`error` says why) or is back (`error` null). */
  | { type: 'printers'; id: string | null; error: string | null }
  /** Events were missed: read jobs and printers afresh. */
  | { type: 'reset'; id: string | null }
  /** The stream's state; `error`: why it is not connected, when known. */
  | { type: 'connection'; state: ConnectionState; error?: AgentError | null };

export interface EventsOptions {
  signal?: AbortSignal;
  /** Go on after this event (an `id` an earlier call yielded). */
  lastEventId?: string | null;
  offlineAfterMs?: number;
  maxRetryDelayMs?: number;
}

export interface FollowOptions {
  signal?: AbortSignal;
  onUpdate?: (job: JobStatus) => void;
  pollIntervalMs?: number;
}

/** A stable word for what went wrong, to test instead of the status or the text. */
export type AgentErrorReason =
  | 'wrong-code'            // 401 from pairing: not the code the agent shows
  | 'not-paired'            // 401: no token, or one the agent no longer knows
  | 'invalid'               // 400: the request is not what the agent takes
  | 'forbidden'             // 403: this origin or device may not do it
  | 'not-found'             // 404: no such job or printer (or route)
  | 'conflict'              // 409: not in this state (e.g. retry of a completed job),
                            // or pairing a clientId that an app of another origin holds
  | 'too-large'             // 413: the document is over 16 MiB
  | 'throttled'             // 429: too many wrong codes; see retryAfterSeconds
  | 'printing-system'       // 502: the printing system failed
  | 'busy'                  // 503: the agent cannot take it now; try again later
  | 'failed'                // any other refusal (500: could not save, ...)
  | 'unreachable'           // no answer at all
  | 'certificate'           // an HTTPS agent whose certificate is not accepted yet
  | 'local-network-denied'; // the browser may not reach the local network

export interface ErrorInit {
  status?: number;
  url?: string;
  agentMessage?: string;
  body?: unknown;
  cause?: unknown;
  reason?: AgentErrorReason;
  retryAfterSeconds?: number;
}

export declare function reasonOf(status: number): AgentErrorReason;

export declare class AgentError extends Error {
  constructor(message: string, init?: ErrorInit);
  /** HTTP status; 0 when no answer came. */
  status: number;
  reason: AgentErrorReason;
  /** When reason is "throttled": seconds until the next try may succeed. */
  retryAfterSeconds?: number;
  url: string;
  /** The agent's "message"; "" when none. */
  agentMessage: string;
  /** The parsed JSON error body, or null. */
  body: unknown;
}
export declare class NotPairedError extends AgentError {}
export declare class TooManyAttemptsError extends AgentError {
  reason: 'throttled';
  retryAfterSeconds: number;
}
export declare class AgentUnreachableError extends AgentError {}
export declare class CertificateNotAcceptedError extends AgentUnreachableError {
  /** The page the user must open once in this browser to accept the certificate. */
  openUrl: string;
}
/** The user denied the site's local-network permission. */
export declare class LocalNetworkDeniedError extends AgentUnreachableError {}
export declare class AgentNotFoundError extends AgentError {
  tried: { url: string; error: Error }[];
}

export declare function addressSpaceOf(url: string): 'loopback' | 'local' | 'public';
export declare function isJobFinished(job: JobStatus | null | undefined): boolean;
export declare function memoryStorage(): TokenStorage;
export declare function randomId(): string;
export declare function toBase64(data: PrintData): Promise<string>;

export declare class PrintAgent {
  constructor(url: string, options?: ClientOptions);
  static find(options?: FindOptions): Promise<PrintAgent>;
  static candidateURLs(options?: FindOptions): string[];

  /** The agent's origin, e.g. "http://127.0.0.1:9419". */
  readonly url: string;
  readonly storage: TokenStorage;
  readonly tokenKey: string;
  lastHealth?: Health;

  clientId(): Promise<string>;
  token(): Promise<string | null>;
  isPaired(): Promise<boolean>;
  forgetToken(): Promise<void>;

  health(): Promise<Health>;
  /** Whether health's "features" names `feature` (false on agents without the list). */
  supports(feature: string): Promise<boolean>;
  pair(code: string | number): Promise<{ paired: true; token: string }>;
  unpair(): Promise<void>;

  printers(): Promise<Printer[]>;
  printer(id: string): Promise<Printer>;
  testPrint(id: string): Promise<{ state: string; printer: string }>;
  /** What a network label or receipt printer last said of itself (`refresh`: ask now). */
  printerStatus(address: string, options?: { refresh?: boolean }): Promise<TcpPrinterStatus>;

  print(job: PrintJob): Promise<JobStatus>;
  job(id: string): Promise<JobStatus>;
  jobs(filter?: JobsFilter): Promise<JobSummary[]>;
  cancel(id: string): Promise<JobStatus>;
  retry(id: string): Promise<JobStatus>;
  follow(id: string, options?: FollowOptions): Promise<JobStatus>;
  /** The agent's events and the connection's state, until `break` or `signal`. */
  events(options?: EventsOptions): AsyncGenerator<AgentEvent, void, undefined>;
}

export default PrintAgent;
