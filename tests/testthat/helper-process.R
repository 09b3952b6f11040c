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
