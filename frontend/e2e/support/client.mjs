// One client per test: a private home with the two tools' files as a user keeps them, stand-ins
// for the tools on the PATH, a corvalet-devhost on the stand-in service, and a guarded page.

import assert from 'node:assert/strict'
import { chmod, copyFile, mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { guardPage } from './browser.mjs'
import { clientEnv, startDevhost, stopProcess } from './processes.mjs'

export const CLAUDE_ORIGINAL = `{
    "model": "opus",
    "permissions": {
        "allow": ["Bash(npm run lint)", "Read(~/.zshrc)"],
        "deny": ["Read(./.env)"]
    },
    "env": {
        "HTTPS_PROXY": "http://127.0.0.1:7890"
    },
    "outputStyle": "解释型",
    "cleanupPeriodDays": 30
}
`

export const CODEX_ORIGINAL = `# Codex — 我的设置
model = "gpt-5-codex"
approval_policy = "on-request"

[mcp_servers.context7]
command = "npx"
args = ["-y", "@upstash/context7-mcp"]
`

let seq = 0

export async function openClient(t, { browser, sim, workDir, devhostProgram, standin, env = {}, devhostArgs = [] }) {
  const root = path.join(workDir, `家-${++seq}`)
  const home = path.join(root, 'home')
  const bin = path.join(root, 'bin')
  const runtime = path.join(root, 'run')
  const files = { claude: path.join(home, '.claude', 'settings.json'), codex: path.join(home, '.codex', 'config.toml') }
  await mkdir(path.dirname(files.claude), { recursive: true })
  await mkdir(path.dirname(files.codex), { recursive: true })
  await mkdir(bin, { recursive: true })
  await mkdir(runtime, { recursive: true, mode: 0o700 })
  await writeFile(files.claude, CLAUDE_ORIGINAL)
  await writeFile(files.codex, CODEX_ORIGINAL)
  for (const name of ['claude', 'codex']) {
    await copyFile(standin, path.join(bin, name))
    await chmod(path.join(bin, name), 0o755)
  }

  const devhost = await startDevhost(devhostProgram, {
    env: clientEnv(home, runtime, { PATH: `${bin}:${process.env.PATH}`, ...env }),
    lines: sim.lines,
    caFile: sim.ca_file,
    extraArgs: devhostArgs,
  })
  const client = { home, bin, files, devhost, page: null, problems: [] }
  t.after(async () => {
    await client.page?.close().catch(() => {})
    await stopProcess(devhost.proc.child)
  })

  const page = await browser.newPage()
  client.page = page
  client.problems = guardPage(page, new URL(devhost.url).origin)
  return client
}

export async function load(client) {
  await client.page.goto(`${client.devhost.url}/?token=${client.devhost.token}`)
}

// The guards of the page: checked at the end of every test.
export function assertClean(client) {
  assert.deepEqual(client.problems, [], 'the page made a foreign request or logged an error')
}

export const read = (file) => readFile(file, 'utf8')

// Calls a bound method the way the page does, through its own bridge.
export function call(page, method, ...args) {
  return page.evaluate(([m, a]) => window.corvaletBridge.call(m, ...a), [method, args])
}
