// Where the named objects of the control channel live: the control pipe's
// endpoint and the named semaphores are files in one directory that only
// their user can change, one set of names per network namespace.
#pragma once
#include <string>

// Opens the directory of this user's named objects, making it when it is
// missing, and checks it on every call: for root "/run/dorvan", which must
// be root's and writable by nobody else; for any other user a private
// directory "/dev/shm/dorvan-<uid>" of that user with no access for others.
// Returns its descriptor (close-on-exec) and sets `path`; -1 when it cannot
// be made or fails the check, with errno set (EACCES for a directory that
// is not as it must be).
int OpenObjectDirectory(std::string &path);

// Takes the directory's lock, which serialises the making and removing of
// its objects: an exclusive flock on its file "lock", which only the
// directory's user can open (the directory itself others may open and
// lock). Returns the descriptor that holds it (closing it unlocks); -1 when
// it cannot be taken.
int LockObjectDirectory(int directoryFd);

// The file name of the object `name` in that directory, one to one:
// the network namespace, then the name with letters and digits kept and
// every other byte written as %XX ("4026531840-%5CSEM32%5CDORVAN0").
std::string ObjectFileName(const char *name);

// true when the open file `fd` is a plain file of this process's user.
bool IsOwnPlainFile(int fd);
