// Hours of use: the client's back end (corvalet-devhost) signed in on the stand-in service, its
// page open in Chromium on the main screen, through a simulated hour at a faster clock. Every
// simulated minute the script samples the proportional memory (PSS) of the devhost's whole
// process tree, its open file descriptors and its threads; meanwhile the service's lines fail and
// recover, notifications and announcements arrive, keys are switched, the tool is launched
// through the terminal bridge (corvalet-term) and the page asks for the tools' state.
//
// Goal: no growth beyond noise after the first minutes: the slope of PSS over the minutes after
// the warm-up is reported with its noise (the spread of the samples around the fitted line); no
// thread or descriptor left behind (their counts at the end against those after the warm-up).
// The devhost's CPU at rest on the main screen, signed in, is reported per minute beside the run;
// the real window against a bare WebKitGTK window is rest_cpu_bench.sh's figure.
//
// Run with (after building corvalet-devhost, corvalet-sim, corvalet-term and launch_bench_tool in
// the optimised build folder, see the README):
//   node bench/soak_bench.mjs BUILD_DIR [SIMULATED_MINUTES=60] [SPEED=10]
// SPEED 10 compresses a simulated minute into 6 seconds, so the default run takes 6 minutes.

import { spawn } from 'node:child_process'
import { copyFile, chmod, mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const support = path.join(here, '..', 'frontend', 'e2e', 'support')
const { launchBrowser } = await import(path.join(support, 'browser.mjs'))
const { clientEnv, simControl, startDevhost, startSim, stopProcess } = await import(path.join(support, 'processes.mjs'))

const build = path.resolve(process.argv[2] || 'build')
const minutes = Number(process.argv[3] || 60)
const speed = Number(process.argv[4] || 10)
const minuteMs = 60_000 / speed
const warmupMinutes = Math.min(5, Math.floor(minutes / 4))
const programs = {
  devhost: path.join(build, 'tools', 'devhost', 'corvalet-devhost'),
  sim: path.join(build, 'tools', 'sim', 'corvalet-sim'),
  term: path.join(build, 'src', 'term', 'corvalet-term'),
  tool: path.join(build, 'bench', 'launch_bench_tool'),
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// ---- figures of a process tree, from /proc ----------------------------------------------------

async function children(pid) {
  const out = []
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const text = await readFile(`/proc/${pid}/task/${task}/children`, 'utf8').catch(() => '')
    for (const c of text.trim().split(/\s+/).filter(Boolean)) out.push(Number(c))
  }
  return out
}

async function tree(pid) {
  const all = [pid]
  for (let i = 0; i < all.length; ++i) all.push(...(await children(all[i])))
  return all
}

// The process's proportional memory, whole and split into anonymous memory (its heap, stacks and
// other private allocations) and file pages (the program's and libraries' code and data as far
// as they were touched): growth of the first is what a leak shows as, growth of the second is
// code paged in for paths run for the first time.
async function pssKiB(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '')
  const field = (name) => {
    const m = new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)
    return m ? Number(m[1]) : 0
  }
  return { pss: field('Pss'), anon: field('Pss_Anon'), file: field('Pss_File') }
}

async function cpuTicks(pid) {
  const text = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '')
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ')
  return Number(f[11] || 0) + Number(f[12] || 0)  // utime, stime
}

async function sample(pid) {
  const pids = await tree(pid)
  let pss = 0
  let anon = 0
  let file = 0
  for (const p of pids) {
    const m = await pssKiB(p)
    pss += m.pss
    anon += m.anon
    file += m.file
  }
  const fds = (await readdir(`/proc/${pid}/fd`).catch(() => [])).length
  const threads = (await readdir(`/proc/${pid}/task`).catch(() => [])).length
  return { pssKiB: pss, anonKiB: anon, fileKiB: file, fds, threads, processes: pids.length }
}

// Least-squares slope and the spread of the points around the line.
function fit(xs, ys) {
  const n = xs.length
  const mx = xs.reduce((a, b) => a + b, 0) / n
  const my = ys.reduce((a, b) => a + b, 0) / n
  let sxy = 0
  let sxx = 0
  for (let i = 0; i < n; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my)
    sxx += (xs[i] - mx) ** 2
  }
  const slope = sxx ? sxy / sxx : 0
  const residuals = ys.map((y, i) => y - (my + slope * (xs[i] - mx)))
  const sd = Math.sqrt(residuals.reduce((a, r) => a + r * r, 0) / Math.max(1, n - 2))
  const seSlope = sxx ? sd / Math.sqrt(sxx) : 0
  return { slope, sd, seSlope }
}

// ---- the client --------------------------------------------------------------------------------

const work = await mkdtemp(path.join(tmpdir(), 'corvalet-soak-长跑-'))
const home = path.join(work, 'home')
const runtime = path.join(work, 'run')
await mkdir(path.join(home, '.local', 'bin'), { recursive: true })
await mkdir(runtime, { recursive: true, mode: 0o700 })
await copyFile(programs.tool, path.join(home, '.local', 'bin', 'claude'))
await chmod(path.join(home, '.local', 'bin', 'claude'), 0o755)

const sim = await startSim(programs.sim, path.join(work, 'sim-ca.pem'))
const env = clientEnv(home, runtime)
const devhost = await startDevhost(programs.devhost, { env, lines: sim.lines, caFile: sim.ca_file })
const devhostPid = devhost.proc.child.pid
const browser = await launchBrowser(work)

async function call(method, ...args) {
  const res = await fetch(`${devhost.url}/call/${method}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${devhost.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  const body = await res.json().catch(() => ({}))
  if (body.error) throw new Error(`${method}: ${body.error}`)
  return body.result
}

function launchThroughBridge() {
  return new Promise((resolve) => {
    const child = spawn(programs.term, ['claude'], { env, stdio: ['ignore', 'ignore', 'ignore'] })
    child.once('exit', (code) => resolve(code))
    child.once('error', () => resolve(-1))
  })
}

let failures = 0
const note = (what) => (err) => {
  ++failures
  console.error(`  ${what}: ${err.message}`)
}

try {
  const page = await browser.newPage()
  await page.goto(`${devhost.url}/?token=${devhost.token}`)
  await page.locator('[data-screen="login"]').waitFor({ timeout: 30_000 })
  await page.getByPlaceholder('邮箱').fill(sim.demo.email)
  await page.getByPlaceholder('密码').fill(sim.demo.password)
  await page.getByPlaceholder('密码').press('Enter')
  await page.locator('[data-screen="main"]').waitFor({ timeout: 30_000 })

  const keys = (await call('FetchKeys')) || []
  const active = keys.filter((k) => k.status === 'active')
  const ticksPerSecond = 100
  const rows = []
  const started = Date.now()
  console.log(`soak: ${minutes} simulated minutes at ${speed}x (${(minutes * minuteMs / 60000).toFixed(1)} min real), warm-up ${warmupMinutes}`)
  console.log('minute  PSS(MiB)  anon(MiB)  file(MiB)  fds  threads  procs  cpu(ms/real s)')
  for (let minute = 1; minute <= minutes; ++minute) {
    const cpuBefore = await cpuTicks(devhostPid)
    const t0 = Date.now()
    const work = []
    // A line fails every 7 minutes and recovers 2 minutes later; the page keeps watching.
    if (minute % 7 === 0) {
      const fault = minute % 2 ? { kind: 'reset' } : { kind: 'status', status: 503 }
      work.push(simControl(sim, 'POST', '/faults', { line: minute % 3, path: '/', ...fault }).catch(note('fault')))
    }
    if (minute % 7 === 2 && minute > 2) work.push(simControl(sim, 'DELETE', '/faults').catch(note('recover')))
    // Notices and announcements arrive now and then.
    if (minute % 5 === 0) {
      work.push(simControl(sim, 'POST', `/accounts/${sim.demo.id}/notifications`, { title: `通知 ${minute}`, body: '余额变动' }).catch(note('notification')))
      work.push(call('RefreshNotifications').catch(note('RefreshNotifications')))
    }
    if (minute % 11 === 0) {
      work.push(simControl(sim, 'POST', '/announcements', { title: `公告 ${minute}`, content: '维护通知' }).catch(note('announcement')))
      work.push(call('RefreshAnnouncements').catch(note('RefreshAnnouncements')))
    }
    // A key switch every 3 minutes, a launch through the bridge every 2, the tools' state each minute.
    if (minute % 3 === 0 && active.length) {
      const k = active[minute % active.length]
      work.push(call('SwitchAppToKey', 'claude-code', k.id, k.name, k.key).catch(note('SwitchAppToKey')))
    }
    if (minute % 2 === 0) work.push(launchThroughBridge())
    work.push(call('GetToolStates').catch(note('GetToolStates')))
    await Promise.all(work)
    const left = minuteMs - (Date.now() - t0)
    if (left > 0) await sleep(left)
    const s = await sample(devhostPid)
    const cpuMsPerSecond = (((await cpuTicks(devhostPid)) - cpuBefore) * 1000) / ticksPerSecond / ((Date.now() - t0) / 1000)
    rows.push({ minute, ...s, cpuMsPerSecond })
    console.log(
      `${String(minute).padStart(6)}  ${(s.pssKiB / 1024).toFixed(1).padStart(8)}  ${(s.anonKiB / 1024).toFixed(1).padStart(9)}  ${(s.fileKiB / 1024).toFixed(1).padStart(9)}  ${String(s.fds).padStart(3)}  ${String(s.threads).padStart(7)}  ${String(s.processes).padStart(5)}  ${cpuMsPerSecond.toFixed(1).padStart(6)}`,
    )
  }
  await simControl(sim, 'DELETE', '/faults')

  // At rest on the main screen: no driven work for a while.
  const restSeconds = Math.max(30, Math.round(minuteMs / 1000) * 2)
  const restBefore = await cpuTicks(devhostPid)
  await sleep(restSeconds * 1000)
  const restCpu = (((await cpuTicks(devhostPid)) - restBefore) * 1000) / ticksPerSecond / restSeconds

  const after = rows.filter((r) => r.minute > warmupMinutes)
  const pss = fit(after.map((r) => r.minute), after.map((r) => r.pssKiB))
  const first = after[0]
  const last = rows[rows.length - 1]
  console.log(`\nreal time ${((Date.now() - started) / 60000).toFixed(1)} min, ${failures} failed steps`)
  console.log(
    `PSS slope after minute ${warmupMinutes}: ${pss.slope.toFixed(1)} KiB per simulated minute ` +
      `(standard error ${pss.seSlope.toFixed(1)}, samples spread ${pss.sd.toFixed(0)} KiB around the line; ` +
      `${((pss.slope * 60) / 1024).toFixed(2)} MiB per hour if it went on)`,
  )
  const anon = fit(after.map((r) => r.minute), after.map((r) => r.anonKiB))
  const file = fit(after.map((r) => r.minute), after.map((r) => r.fileKiB))
  console.log(
    `of which anonymous memory ${anon.slope.toFixed(1)} KiB per simulated minute (standard error ${anon.seSlope.toFixed(1)}), ` +
      `file pages ${file.slope.toFixed(1)} (standard error ${file.seSlope.toFixed(1)})`,
  )
  console.log(`descriptors ${first.fds} -> ${last.fds}, threads ${first.threads} -> ${last.threads}, processes ${first.processes} -> ${last.processes}`)
  console.log(`devhost CPU at rest on the main screen, signed in: ${restCpu.toFixed(2)} ms per second (${((restCpu * 60) / 1000).toFixed(3)} CPU s a minute)`)
} finally {
  await browser.close().catch(() => {})
  await stopProcess(devhost.proc.child)
  await stopProcess(sim.proc.child)
  await rm(work, { recursive: true, force: true })
}
