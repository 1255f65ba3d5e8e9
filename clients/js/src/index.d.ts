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
  [key: string]: unknown;
}

export interface Printer {
  id: string;
  name: string;
  isDefault?: boolean;
  isRaw?: boolean;
  shareName?: string;
  contentTypes?: string[];
  mediaSizes?: string[];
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
  updatedAt: string;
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

/** A job's status (submission, GET /v1/jobs/{id}, cancel, retry, events). */
export interface JobStatus {
  id: string;
  state: AgentJobState;
  error?: string;
  updatedAt: string;
  printer?: PrinterJob;
  device?: DeviceState;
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
}

export type PrintData = Blob | ArrayBuffer | ArrayBufferView | string;

export interface PrintJob {
  /** The document: Base64 is done here. */
  data?: PrintData;
  /** Already Base64 (instead of `data`). */
  payloadBase64?: string;
  /** Default: "pdf" for a Blob of type application/pdf, else required. */
  contentType?: ContentType;
  /** Made when absent; the same id submitted again answers the job's status. */
  id?: string;
  clientId?: string;
  /** A print queue (destination "system"); empty for the default queue. */
  printer?: string;
  /** "HOST:PORT" of a raw TCP printer (destination "tcp"). */
  address?: string;
  destination?: 'system' | 'tcp';
  copies?: number;
  mediaSize?: '80mm' | '58mm' | 'A4' | 'Letter' | string;
  /** TCP printers: seconds to wait for a printer that is off or cannot print (0..600;
   * default 60; 0: no waiting). */
  waitForPrinterSeconds?: number;
}

export interface FollowOptions {
  signal?: AbortSignal;
  onUpdate?: (job: JobStatus) => void;
  pollIntervalMs?: number;
}

export interface ErrorInit {
  status?: number;
  url?: string;
  agentMessage?: string;
  body?: unknown;
  cause?: unknown;
}

export declare class AgentError extends Error {
  constructor(message: string, init?: ErrorInit);
  /** HTTP status; 0 when no answer came. */
  status: number;
  url: string;
  /** The agent's "message"; "" when none. */
  agentMessage: string;
  /** The parsed JSON error body, or null. */
  body: unknown;
}
export declare class NotPairedError extends AgentError {}
export declare class TooManyAttemptsError extends AgentError {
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
  pair(code: string | number): Promise<{ paired: true; token: string }>;
  unpair(): Promise<void>;

  printers(): Promise<Printer[]>;
  printer(id: string): Promise<Printer>;
  testPrint(id: string): Promise<{ state: string; printer: string }>;

  print(job: PrintJob): Promise<JobStatus>;
  job(id: string): Promise<JobStatus>;
  jobs(filter?: { state?: AgentJobState; clientId?: string; limit?: number }): Promise<JobSummary[]>;
  cancel(id: string): Promise<JobStatus>;
  retry(id: string): Promise<JobStatus>;
  follow(id: string, options?: FollowOptions): Promise<JobStatus>;
}

export default PrintAgent;
