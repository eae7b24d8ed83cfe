// The programs a browser test drives: corvalet-sim (the stand-in service) and corvalet-devhost
// (the client's back end behind loopback HTTP), each started with a private environment and
// stopped by its own process id.

import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

// Starts `program` and resolves with the JSON object it prints as its first line, plus `proc`
// ({child, log}); a program that fails to get there is stopped.
async function startReporting(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const proc = { child, log: '' }
  child.stderr.on('data', (d) => {
    proc.log += d.toString()
  })
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} printed nothing within 30 s\n${proc.log}`)), 30_000)
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer)
      try {
        resolve(JSON.parse(line))
      } catch (err) {
        reject(new Error(`${program} printed ${line}: ${err.message}`))
      }
    })
    child.once('error', (err) => {
      clearTimeout(timer)
      reject(new Error(`cannot start ${program}: ${err.message}`))
    })
    child.once('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`${program} exited (${code ?? signal}) before it was ready\n${proc.log}`))
    })
  })
  try {
    return { ...(await first), proc }
  } catch (err) {
    await stopProcess(child)
    throw err
  }
}

export async function stopProcess(child) {
  if (!child || child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((resolve) => child.once('exit', resolve))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
  await exited
  clearTimeout(timer)
}

// The client's environment: the given home and nothing of the real user's tool folders.
export function clientEnv(home, runtimeDir, extra = {}) {
  const env = { ...process.env }
  delete env.CLAUDE_CONFIG_DIR
  delete env.CODEX_HOME
  delete env.ZDOTDIR
  return {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: `${home}/.config`,
    XDG_DATA_HOME: `${home}/.local/share`,
    XDG_CACHE_HOME: `${home}/.cache`,
    XDG_RUNTIME_DIR: runtimeDir,
    ...extra,
  }
}

// → {url, token, proc}; `proc.child` is stopped with stopProcess.
export function startDevhost(program, { env, lines, caFile, token, extraArgs = [] }) {
  const args = ['--listen', '127.0.0.1:0', '--lines', lines.join(',')]
  if (caFile) args.push('--ca-file', caFile)
  if (token) args.push('--token', token)
  args.push(...extraArgs)
  return startReporting(program, args, env)
}

// → {lines, control, ca_file, demo, proc}
export function startSim(program, caOut) {
  return startReporting(program, ['--ca-out', caOut], process.env)
}

// Calls the stand-in service's control API.
export async function simControl(sim, method, path, body) {
  const res = await fetch(`${sim.control}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`sim ${method} ${path}: ${res.status} ${text}`)
  return text ? JSON.parse(text) : undefined
}

// The bound methods that this back end does not offer: asked with a body that is not an argument
// list, an offered method answers 400 without running and a missing one 404.
export async function unboundMethods(devhost, names) {
  const missing = new Set()
  await Promise.all(
    names.map(async (name) => {
      const res = await fetch(`${devhost.url}/call/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${devhost.token}`, 'Content-Type': 'application/json' },
        body: '{}',
      })
      await res.text()
      if (res.status === 404) missing.add(name)
    }),
  )
  return missing
}
