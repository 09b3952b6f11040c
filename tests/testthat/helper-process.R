# Processes as Linux shows them in /proc.

# Command, state and parent id of process `pid`; NULL once it has gone.
proc_stat <- function(pid) {
  line <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)),
                                    error = function(e) character()))
  if (!length(line)) return(NULL)
  fields <- strsplit(sub("^.*\\) ", "", line[1L]), " ", fixed = TRUE)[[1L]]
  list(comm = sub("^[^(]*\\((.*)\\).*$", "\\1", line[1L]), state = fields[1L],
       ppid = as.integer(fields[2L]))
}

# Processes whose parent is `pid` and that run the same program as it.
children_of <- function(pid) {
  comm <- proc_stat(pid)$comm
  pids <- as.integer(basename(Sys.glob("/proc/[0-9]*")))
  pids[vapply(pids, function(p) {
    s <- proc_stat(p)
    !is.null(s) && identical(s$ppid, pid) && identical(s$comm, comm)
  }, TRUE)]
}

running <- function(pid) {
  s <- proc_stat(pid)
  !is.null(s) && s$state != "Z"
}

# Waits until `condition()` is TRUE, for at most `timeout` seconds.
wait_until <- function(condition, timeout = 20) {
  end <- Sys.time() + timeout
  while (!isTRUE(condition())) {
    if (Sys.time() > end) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

skip_without_proc <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc")
}

# A directory that this process cannot write, made by `fill(dir)` first: by
# its mode, or where modes do not bind this process (root), as a tmpfs
# mounted read-only once filled. NULL where neither can be made.
read_only_dir <- function(fill) {
  dir <- tempfile("read-only-")
  dir.create(dir)
  fill(dir)
  Sys.chmod(dir, "555")
  if (file.access(dir, 2L) != 0L) return(dir)
  Sys.chmod(dir, "755")
  unlink(list.files(dir, full.names = TRUE), recursive = TRUE)
  mount <- function(...) {
    identical(suppressWarnings(system2("mount", c(...), stdout = FALSE, stderr = FALSE)), 0L)
  }
  if (!mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", dir)) {
    unlink(dir, recursive = TRUE)
    return(NULL)
  }
  fill(dir)
  if (!mount("-o", "remount,ro", dir)) {
    release_read_only_dir(dir)
    return(NULL)
  }
  dir
}

release_read_only_dir <- function(dir) {
  suppressWarnings(system2("umount", dir, stdout = FALSE, stderr = FALSE))
  Sys.chmod(dir, "755")
  unlink(dir, recursive = TRUE)
}
