// The page's entries in local storage. Earlier versions kept them under names starting with "rf-";
// an entry still under its earlier name is read from there and moved to its current one, so that
// the user's stored choices survive the rename. Storage may be switched off or full: every
// operation then does nothing, and reads find nothing.

function present(value) {
  return value !== null && value !== undefined
}

export function readEntry(storage, key, earlierKey) {
  try {
    const value = storage?.getItem(key)
    if (present(value)) return value
    if (!earlierKey) return null
    const earlier = storage?.getItem(earlierKey)
    if (!present(earlier)) return null
    try {
      storage.setItem(key, earlier)
      storage.removeItem(earlierKey)
    } catch {
      // Full or read-only: the entry stays under its earlier name and is read from there again.
    }
    return earlier
  } catch {
    return null
  }
}

export function writeEntry(storage, key, value, earlierKey) {
  try {
    storage?.setItem(key, value)
    if (earlierKey) storage?.removeItem(earlierKey)
  } catch {
    // Without storage the value lasts for this load only.
  }
}

export function removeEntry(storage, key, earlierKey) {
  try {
    storage?.removeItem(key)
    if (earlierKey) storage?.removeItem(earlierKey)
  } catch {
    // Nothing stored then.
  }
}
