// Timers for store tests: nothing runs by itself; a test fires the timers it means to.
export function fakeTimers() {
  const timers = new Map()
  let next = 1
  return {
    timers,
    setTimer: (fn, delay) => {
      timers.set(next, { fn, delay })
      return next++
    },
    clearTimer: (id) => timers.delete(id),
    // The delays of the timers armed now.
    delays: () => [...timers.values()].map((t) => t.delay),
    // Runs every timer armed now (not those they arm) and returns what they returned.
    fireAll: () => {
      const due = [...timers.entries()]
      for (const [id] of due) timers.delete(id)
      return Promise.all(due.map(([, t]) => t.fn()))
    },
  }
}
