import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelConversionJob, fetchConversionJob, type Job } from '../processingServer/client';

const POLL_MS = 500;
const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

export const jobRunning = (job: Job | null) => job !== null && (job.status === 'pending' || job.status === 'running');

/** How a family's jobs are read and cancelled; conversion jobs unless said otherwise. */
export interface JobRoutes {
  fetchJob: (id: string) => Promise<Job>;
  cancelJob: (id: string) => Promise<unknown>;
}

const CONVERSION_JOBS: JobRoutes = { fetchJob: (id) => fetchConversionJob(id), cancelJob: (id) => cancelConversionJob(id) };

/**
 * A job of the processing server followed until it ends: `follow` starts it
 * and polls it, answering the ended job (or null once the form is gone);
 * `cancel` asks the server to stop it.
 */
export function useServerJob(routes: JobRoutes = CONVERSION_JOBS) {
  const [job, setJob] = useState<Job | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const follow = async (start: () => Promise<Job>): Promise<Job | null> => {
    try {
      let current = await start();
      setJob(current);
      while (alive.current && jobRunning(current)) {
        await wait(POLL_MS);
        current = await routes.fetchJob(current.id);
        if (alive.current) setJob(current);
      }
      return alive.current ? current : null;
    } finally {
      if (alive.current) setJob(null);
    }
  };

  const cancel = async () => {
    if (job) await routes.cancelJob(job.id);
  };

  return { job, running: jobRunning(job), follow, cancel, alive };
}

/** The progress of a running job and its Cancel button. */
export function JobProgress({ job, verb, onCancel }: { job: Job | null; verb: string; onCancel: () => void }) {
  if (!jobRunning(job)) return null;
  const fraction = job?.progress ?? 0;
  return (
    <div class="server-actions" data-testid="job-progress">
      <progress max={1} value={fraction} />
      <span class="server-note">
        {verb}… {Math.round(fraction * 100)}%
      </span>
      <button type="button" class="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

// A form's last outcome: a notice after a run, a problem when one failed.
export function FormMessages({ notice, problem, noticeId }: { notice: string | null; problem: string | null; noticeId?: string }) {
  return (
    <>
      {notice && (
        <p class="server-note" role="status" data-testid={noticeId}>
          {notice}
        </p>
      )}
      {problem && (
        <p class="form-error" role="alert">
          {problem}
        </p>
      )}
    </>
  );
}
