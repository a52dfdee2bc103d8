// Find, close and start again the processes that run a program or use a folder: a thin layer
// over libzvprocesscontrol's C interface, which gives every answer. For .NET and mono alike
// (.NET Framework 4.5 and later, .NET Core, .NET 5 and later).

using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading.Tasks;
using Microsoft.Win32.SafeHandles;

[assembly: AssemblyVersion("1.9.0.0")]
[assembly: AssemblyInformationalVersion("1.9.0")]

namespace Zv.ProcessControl
{
    /// <summary>A call that failed: Status is the library's zvpc_status, Message its text.</summary>
    public class ProcessControlException : Exception
    {
        /// <summary>The exception for a zvpc_status, with the library's text for it.</summary>
        /// <param name="status">A zvpc_status other than 0.</param>
        public ProcessControlException(int status)
            : base(Native.Message(status))
        {
            Status = status;
        }

        /// <summary>The library's zvpc_status (ZVPC_ERROR_...).</summary>
        public int Status { get; private set; }
    }

    /// <summary>Which processes: by executable file name, by folder, or both.</summary>
    public class Selector
    {
        /// <summary>The executable file name, extension included; null leaves it out.</summary>
        public string Name { get; set; }
        /// <summary>More names: a process is chosen when its name is any of them or
        /// Name.</summary>
        public IList<string> Names { get; set; }
        /// <summary>The folder whose executables are chosen; null leaves it out.</summary>
        public string Folder { get; set; }
        /// <summary>Also the descendants of every chosen process.</summary>
        public bool Tree { get; set; }
        /// <summary>Only the caller's user's processes.</summary>
        public bool SameUser { get; set; }
        /// <summary>The folder test asks what each process uses inside the folder.</summary>
        public bool UsingFolder { get; set; }
        /// <summary>With UsingFolder, also report those whose use could not be read.</summary>
        public bool ReportUninspected { get; set; }
        /// <summary>Also the calling process and its ancestors, which are spared otherwise.</summary>
        public bool IncludeCaller { get; set; }
        /// <summary>Take a folder that is a root or holds the system's folders.</summary>
        public bool AllowBroad { get; set; }
        /// <summary>Linux: names match with the ASCII letters in any case, as on Windows, not
        /// exactly.</summary>
        public bool IgnoreCase { get; set; }
        /// <summary>Only processes that run an executable or library that an update replaced or
        /// removed; no Name or Folder is needed (Linux; Windows reports every process uninspected
        /// for now).</summary>
        public bool Outdated { get; set; }
    }

    /// <summary>One process as the library reported it.</summary>
    public class ProcessInfo
    {
        /// <summary>Its process ID.</summary>
        public uint Pid { get; internal set; }
        /// <summary>Its parent's process ID.</summary>
        public uint ParentPid { get; internal set; }
        /// <summary>The executable's file name.</summary>
        public string Name { get; internal set; }
        /// <summary>The executable's full path, "" when it could not be read.</summary>
        public string Path { get; internal set; }
        /// <summary>The raw start time that tells it apart from a later process with the same
        /// ID: clock ticks since boot on Linux, 100 ns units since 1601 on Windows.</summary>
        public ulong StartTime { get; internal set; }
        /// <summary>When it started, in UTC (Kind is Utc); null when the library could not
        /// tell, or is older than 1.8.</summary>
        public DateTime? Started { get; internal set; }
        /// <summary>With UsingFolder, what it uses inside the folder: ZVPC_USES_... flags
        /// (1 executable, 2 module, 4 file, 8 working folder, 16 root).</summary>
        public uint Uses { get; internal set; }
        /// <summary>With UsingFolder, one path inside the folder that it uses, or "".</summary>
        public string UsePath { get; internal set; }
        /// <summary>Its use of the folder could not be read.</summary>
        public bool Uninspected { get; internal set; }
        /// <summary>Windows: the program's FileDescription, when it has one; "" otherwise and
        /// elsewhere.</summary>
        public string Description { get; internal set; }
        /// <summary>The user who runs it ("DOMAIN\user" on Windows), or "" when that could not
        /// be read.</summary>
        public string User { get; internal set; }
        /// <summary>The services that a service manager runs in it, separated by "/", or
        /// "".</summary>
        public string Service { get; internal set; }
        /// <summary>With Services: its service could not be stopped through its manager, so it
        /// was closed as a program (a still-running one may be the service come back).</summary>
        public bool ServiceNotStopped { get; internal set; }
        /// <summary>Not stopped, as that would have ended more than was chosen.</summary>
        public bool ServiceShared { get; internal set; }
        /// <summary>A transient unit: a restart cannot start it again.</summary>
        public bool ServiceTransient { get; internal set; }
        /// <summary>With Services: its services were still stopping at the deadline.</summary>
        public bool ServiceStopping { get; internal set; }
        /// <summary>With UsingFolder, every path inside the folder that it was seen to use,
        /// UsePath first.</summary>
        public IList<string> UsePaths { get; internal set; }
        /// <summary>Of one that came back during a close (respawned): the process that started
        /// it, or "".</summary>
        public string ParentName { get; internal set; }
        /// <summary>That process's executable path, or "".</summary>
        public string ParentPath { get; internal set; }
        /// <summary>With Outdated: how many outdated files it runs, of which UsePaths names the
        /// first (at most 8).</summary>
        public uint OutdatedCount { get; internal set; }
        /// <summary>With Outdated: PID 1, a container's first process or a service manager,
        /// which a close leaves alone (needs-reboot).</summary>
        public bool NeedsReboot { get; internal set; }
    }

    /// <summary>How a close goes about it.</summary>
    public class CloseOptions
    {
        /// <summary>Ten seconds, politely, nothing recorded.</summary>
        public CloseOptions()
        {
            Timeout = TimeSpan.FromSeconds(10);
        }

        /// <summary>One deadline for all of them: from zero to one day, rounded up to whole
        /// milliseconds. A negative one, Timeout.InfiniteTimeSpan included, or a longer one
        /// makes the close throw ArgumentOutOfRangeException.</summary>
        public TimeSpan Timeout { get; set; }
        /// <summary>End by force what still runs at the deadline.</summary>
        public bool Force { get; set; }
        /// <summary>Find and take hold, but signal nothing.</summary>
        public bool DryRun { get; set; }
        /// <summary>Receives what the close ends, to start again after the update. Several
        /// closes, on several threads too, may share one list.</summary>
        public RestartList Restart { get; set; }
        /// <summary>Stop what a service manager runs through that manager rather than signal
        /// it.</summary>
        public bool Services { get; set; }
        /// <summary>How long to go on looking for copies started again once the last one ended,
        /// as Timeout; zero looks once; null takes the library's second.</summary>
        public TimeSpan? Settle { get; set; }
    }

    /// <summary>One process that a close chose, and what became of it.</summary>
    public class ClosedProcess
    {
        /// <summary>The process as it was found.</summary>
        public ProcessInfo Process { get; internal set; }
        /// <summary>The word close-process prints: closed, forced, still-running, refused,
        /// respawned, ...</summary>
        public string Outcome { get; internal set; }
    }

    /// <summary>What a close did.</summary>
    public class CloseReport
    {
        /// <summary>Every chosen process with its outcome.</summary>
        public List<ClosedProcess> Processes { get; internal set; }
        /// <summary>Chosen processes still running at the end, those that refused or respawned
        /// included.</summary>
        public uint Running { get; internal set; }
        /// <summary>Processes whose use of the folder could not be read, left alone.</summary>
        public uint Uninspected { get; internal set; }
        /// <summary>Processes whose services were stopped through their manager.</summary>
        public uint Stopped { get; internal set; }
        /// <summary>Processes that said no to the request to close.</summary>
        public uint Refused { get; internal set; }
        /// <summary>Chosen processes that began during the close and still run.</summary>
        public uint Respawned { get; internal set; }
        /// <summary>Files of the folder held by a process that none could see, or not asked in
        /// time: as Uninspected, never a clean answer.</summary>
        public uint HeldFiles { get; internal set; }
        /// <summary>With Outdated: processes left alone as needs-reboot.</summary>
        public uint NeedsReboot { get; internal set; }
    }

    /// <summary>What became of one record of a RestartList.</summary>
    public class RestartResult
    {
        /// <summary>The ID of the process that was closed.</summary>
        public uint Pid { get; internal set; }
        /// <summary>The ID of the process started again, or 0.</summary>
        public uint NewPid { get; internal set; }
        /// <summary>The executable's file name.</summary>
        public string Name { get; internal set; }
        /// <summary>restarted, not-restartable or restart-failed.</summary>
        public string Outcome { get; internal set; }
        /// <summary>0, or the status that says why not.</summary>
        public int Reason { get; internal set; }
        /// <summary>The services started again through their manager, or "".</summary>
        public string Service { get; internal set; }
    }

    /// <summary>What a close ended, with what starting each again needs. Dispose it (a using
    /// block) when done: it frees the library's records. Closes and restarts on several
    /// threads may share one.</summary>
    public sealed class RestartList : IDisposable
    {
        private readonly Native.RestartListHandle handle;

        static RestartList()
        {
            Native.LoadCarriedLibrary();
        }

        /// <summary>An empty list.</summary>
        public RestartList()
        {
            IntPtr list;
            Native.Check(Native.zvpc_restart_list_create(out list));
            handle = new Native.RestartListHandle(list);
        }

        /// <summary>Starts each record again, once, as the user who ran it, and empties the
        /// list.</summary>
        /// <exception cref="ObjectDisposedException">The list was disposed.</exception>
        public List<RestartResult> Restart()
        {
            var list = AddRef();
            try
            {
                return RestartHeld(list);
            }
            finally
            {
                Release();
            }
        }

        /// <summary>Restart on a thread of the pool. A disposed list throws at once; the
        /// library's failures come through the task. It cannot be cancelled: a started program
        /// is not taken back.</summary>
        /// <exception cref="ObjectDisposedException">The list was disposed.</exception>
        public Task<List<RestartResult>> RestartAsync()
        {
            var list = AddRef();
            try
            {
                return Task.Run(() =>
                {
                    try
                    {
                        return RestartHeld(list);
                    }
                    finally
                    {
                        Release();
                    }
                });
            }
            catch
            {
                Release();
                throw;
            }
        }

        /// <summary>Frees the records; a record not restarted is dropped. A call that is using
        /// the list meanwhile finishes first.</summary>
        public void Dispose()
        {
            handle.Dispose();
        }

        // The handle, kept alive until Release: a Dispose meanwhile frees it only then.
        internal IntPtr AddRef()
        {
            if (handle.IsClosed)
            {
                throw new ObjectDisposedException(typeof(RestartList).FullName);
            }
            var added = false;
            try
            {
                handle.DangerousAddRef(ref added);
            }
            catch (ObjectDisposedException)
            {
                throw new ObjectDisposedException(typeof(RestartList).FullName);
            }
            return handle.DangerousGetHandle();
        }

        internal void Release()
        {
            handle.DangerousRelease();
        }

        private static List<RestartResult> RestartHeld(IntPtr list)
        {
            var results = new List<RestartResult>();
            Native.RestartCallback heard = (context, record) =>
            {
                var result = Native.Read<Native.RestartResultRecord>(record,
                                                                    Native.RestartResultSizeV1);
                results.Add(new RestartResult
                {
                    Pid = result.Pid,
                    NewPid = result.NewPid,
                    Name = Native.Text(result.Name),
                    Outcome = result.Outcome == 1 ? "restarted"
                        : result.Outcome == 2 ? "not-restartable" : "restart-failed",
                    Reason = result.Reason,
                    Service = Native.Text(result.Service),
                });
            };
            uint failed;
            Native.Check(Native.zvpc_restart(list, heard, IntPtr.Zero, out failed));
            GC.KeepAlive(heard);
            return results;
        }
    }

    /// <summary>The calls. Each blocking call has a ...Async form that makes the same call on
    /// a thread of the pool: its arguments are checked and copied before it returns (so a
    /// selector changed afterwards does not matter, and a bad argument throws at once), the
    /// library's failures come through the task. None takes a CancellationToken: the library
    /// cannot stop a call once begun, and the wait is bounded by its timeout.</summary>
    public static class ProcessControl
    {
        static ProcessControl()
        {
            Native.LoadCarriedLibrary();
        }

        /// <summary>The running processes that the selector chooses.</summary>
        public static List<ProcessInfo> Find(Selector selector)
        {
            using (var selection = new Native.Selection(selector, 0))
            {
                return FindIn(selection);
            }
        }

        /// <summary>Find on a thread of the pool.</summary>
        public static Task<List<ProcessInfo>> FindAsync(Selector selector)
        {
            var selection = new Native.Selection(selector, 0);
            return OffThread(selection, () => FindIn(selection));
        }

        /// <summary>How many running processes the selector chooses.</summary>
        public static uint Count(Selector selector)
        {
            using (var selection = new Native.Selection(selector, 0))
            {
                return CountIn(selection);
            }
        }

        /// <summary>Count on a thread of the pool.</summary>
        public static Task<uint> CountAsync(Selector selector)
        {
            var selection = new Native.Selection(selector, 0);
            return OffThread(selection, () => CountIn(selection));
        }

        /// <summary>Waits up to timeout until none runs; how many ran at the last look.</summary>
        /// <param name="selector">Which processes.</param>
        /// <param name="timeout">From zero to one day, rounded up to whole milliseconds.</param>
        /// <exception cref="ArgumentOutOfRangeException">The timeout is negative
        /// (Timeout.InfiniteTimeSpan included) or longer than a day.</exception>
        public static uint Wait(Selector selector, TimeSpan timeout)
        {
            var milliseconds = Native.Milliseconds(timeout, "timeout");
            using (var selection = new Native.Selection(selector, 0))
            {
                return WaitIn(selection, milliseconds);
            }
        }

        /// <summary>Wait on a thread of the pool.</summary>
        /// <param name="selector">Which processes.</param>
        /// <param name="timeout">From zero to one day, rounded up to whole milliseconds.</param>
        /// <exception cref="ArgumentOutOfRangeException">The timeout is negative
        /// (Timeout.InfiniteTimeSpan included) or longer than a day.</exception>
        public static Task<uint> WaitAsync(Selector selector, TimeSpan timeout)
        {
            var milliseconds = Native.Milliseconds(timeout, "timeout");
            var selection = new Native.Selection(selector, 0);
            return OffThread(selection, () => WaitIn(selection, milliseconds));
        }

        /// <summary>Asks the chosen processes to close, waits until one deadline, with Force
        /// ends the rest.</summary>
        /// <exception cref="ArgumentOutOfRangeException">options.Timeout is negative
        /// (Timeout.InfiniteTimeSpan included) or longer than a day.</exception>
        /// <exception cref="ObjectDisposedException">options.Restart was disposed.</exception>
        public static CloseReport Close(Selector selector, CloseOptions options)
        {
            using (var call = new CloseCall(selector, options))
            {
                return call.Run();
            }
        }

        /// <summary>Close on a thread of the pool.</summary>
        /// <exception cref="ArgumentOutOfRangeException">options.Timeout is negative
        /// (Timeout.InfiniteTimeSpan included) or longer than a day.</exception>
        /// <exception cref="ObjectDisposedException">options.Restart was disposed.</exception>
        public static Task<CloseReport> CloseAsync(Selector selector, CloseOptions options)
        {
            var call = new CloseCall(selector, options);
            return OffThread(call, call.Run);
        }

        // The call on a thread of the pool, which frees what it was given once it is done.
        private static Task<T> OffThread<T>(IDisposable held, Func<T> call)
        {
            try
            {
                return Task.Run(() =>
                {
                    using (held)
                    {
                        return call();
                    }
                });
            }
            catch
            {
                held.Dispose();
                throw;
            }
        }

        private static List<ProcessInfo> FindIn(Native.Selection selection)
        {
            var found = new List<ProcessInfo>();
            Native.FindCallback visit = (context, record) =>
            {
                found.Add(Native.ProcessOf(record));
                return 0;
            };
            Native.Check(Native.zvpc_find(ref selection.Record, visit, IntPtr.Zero, IntPtr.Zero));
            GC.KeepAlive(visit);
            return found;
        }

        private static uint CountIn(Native.Selection selection)
        {
            uint count;
            Native.Check(Native.zvpc_count(ref selection.Record, out count));
            return count;
        }

        private static uint WaitIn(Native.Selection selection, uint milliseconds)
        {
            uint still;
            Native.Check(Native.zvpc_wait(ref selection.Record, milliseconds, out still));
            return still;
        }

        // A close's arguments in unmanaged form, its restart list held until it is disposed.
        private sealed class CloseCall : IDisposable
        {
            private readonly Native.Selection selection;
            private Native.CloseOptionsRecord raw;
            private RestartList restart;

            internal CloseCall(Selector selector, CloseOptions options)
            {
                options = options ?? new CloseOptions();
                raw = new Native.CloseOptionsRecord
                {
                    Size = (uint)Marshal.SizeOf(typeof(Native.CloseOptionsRecord)),
                    Flags = (options.Force ? Native.CloseForce : 0u) |
                            (options.DryRun ? Native.CloseDryRun : 0u) |
                            (options.Services ? Native.CloseServices : 0u),
                    TimeoutMs = Native.Milliseconds(options.Timeout, "options"),
                    SettleMs = Native.SettleOf(options.Settle),
                };
                if (options.Restart != null)
                {
                    raw.Restart = options.Restart.AddRef();
                    restart = options.Restart;
                }
                try
                {
                    selection = new Native.Selection(selector, Native.ReportUninspected);
                }
                catch
                {
                    Dispose();
                    throw;
                }
            }

            internal CloseReport Run()
            {
                var summary = new Native.CloseSummaryRecord
                {
                    Size = (uint)Marshal.SizeOf(typeof(Native.CloseSummaryRecord)),
                };
                var processes = new List<ClosedProcess>();
                Native.CloseCallback hear = (context, record, outcome) =>
                {
                    processes.Add(new ClosedProcess
                    {
                        Process = Native.ProcessOf(record),
                        Outcome = outcome < Native.Outcomes.Length ? Native.Outcomes[outcome]
                                                                   : "unknown",
                    });
                };
                Native.Check(Native.zvpc_close(ref selection.Record, ref raw, hear, IntPtr.Zero,
                                               ref summary));
                GC.KeepAlive(hear);
                return new CloseReport
                {
                    Processes = processes,
                    Running = summary.Running,
                    Uninspected = summary.Uninspected,
                    Stopped = summary.Stopped,
                    Refused = summary.Refused,
                    Respawned = summary.Respawned,
                    HeldFiles = summary.HeldFiles,
                    NeedsReboot = summary.NeedsReboot,
                };
            }

            public void Dispose()
            {
                if (selection != null)
                {
                    selection.Dispose();
                }
                if (restart != null)
                {
                    restart.Release();
                    restart = null;
                }
            }
        }
    }

    /// <summary>The C interface's declarations: the one place for struct layouts, flags and
    /// statuses.</summary>
    internal static class Native
    {
        // Mono maps the name with Zv.ProcessControl.dll.config; .NET finds it under
        // runtimes/RID/native/ of the package, or beside the program; the static constructor
        // below loads the one the package carries first.
        private const string Library = "libzvprocesscontrol";

        internal const uint IncludeCaller = 0x1;
        internal const uint Tree = 0x2;
        internal const uint SameUser = 0x4;
        internal const uint AllowBroad = 0x8;
        internal const uint UsingFolder = 0x10;
        internal const uint ReportUninspected = 0x20;
        internal const uint IgnoreCase = 0x100;
        internal const uint Outdated = 0x200;
        internal const uint CloseForce = 0x1;
        internal const uint CloseDryRun = 0x2;
        internal const uint CloseServices = 0x4;
        internal const uint PathKnown = 0x1;
        internal const uint ProcessUninspected = 0x8;
        internal const uint ProcessServiceNotStopped = 0x10;
        internal const uint ProcessServiceShared = 0x20;
        internal const uint ProcessServiceTransient = 0x40;
        internal const uint ProcessServiceStopping = 0x100;
        internal const uint ProcessNeedsReboot = 0x200;
        internal const uint SettleNone = 0xFFFFFFFFu;
        internal const int InvalidUtf8 = 7;
        internal const uint TimeoutMax = 86400000u;

        // The words of close-process, by outcome.
        internal static readonly string[] Outcomes =
        {
            "", "closed", "forced", "still-running", "gone", "denied", "still-running", "spared",
            "would-close", "uninspected", "stopped", "would-stop", "refused", "respawned",
            "needs-reboot",
        };

        [StructLayout(LayoutKind.Sequential)]
        internal struct SelectorRecord
        {
            public uint Size;
            public uint Flags;
            public IntPtr Name;
            public IntPtr Folder;
            public IntPtr Names;
            public uint NameCount;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ProcessRecord
        {
            public uint Size;
            public uint Pid;
            public uint ParentPid;
            public uint Flags;
            public ulong StartTime;
            public IntPtr Name;
            public IntPtr Path;
            public uint Uses;
            public IntPtr UsePath;
            public IntPtr Description;
            // Since 1.4, 1.5, 1.8 and 1.9: read only where the record's size reaches them.
            public IntPtr Service;
            public IntPtr User;
            public ulong StartedUnixMs;
            public IntPtr UsePaths;
            public uint UsePathCount;
            public IntPtr ParentName;
            public IntPtr ParentPath;
            public uint OutdatedCount;
        }

        // Version 1.0's record, which every library fills.
        internal static readonly int ProcessSizeV1 = Marshal.OffsetOf(typeof(ProcessRecord),
                                                                      "Uses").ToInt32();

        [StructLayout(LayoutKind.Sequential)]
        internal struct CloseOptionsRecord
        {
            public uint Size;
            public uint Flags;
            public uint TimeoutMs;
            public IntPtr Restart;
            public uint SettleMs;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct CloseSummaryRecord
        {
            public uint Size;
            public uint Closed;
            public uint Forced;
            public uint StillRunning;
            public uint Gone;
            public uint Denied;
            public uint NoPoliteWay;
            public uint Spared;
            public uint WouldClose;
            public uint UnreadablePaths;
            public uint Running;
            public uint UnreadableUsers;
            public uint Uninspected;
            public uint Stopped;
            public uint Refused;
            public uint Respawned;
            public uint HeldFiles;
            public uint NeedsReboot;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct RestartResultRecord
        {
            public uint Size;
            public uint Pid;
            public uint NewPid;
            public uint Outcome;
            public int Reason;
            public IntPtr Name;
            public IntPtr Path;
            // Since 1.4.
            public IntPtr Service;
        }

        internal static readonly int RestartResultSizeV1 =
            Marshal.OffsetOf(typeof(RestartResultRecord), "Service").ToInt32();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int FindCallback(IntPtr context, IntPtr process);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void CloseCallback(IntPtr context, IntPtr process, uint outcome);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void RestartCallback(IntPtr context, IntPtr result);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr zvpc_status_message(int status);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_find(ref SelectorRecord selector, FindCallback callback,
                                             IntPtr context, IntPtr summary);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_count(ref SelectorRecord selector, out uint count);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_wait(ref SelectorRecord selector, uint timeoutMs,
                                             out uint stillRunning);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_close(ref SelectorRecord selector,
                                              ref CloseOptionsRecord options,
                                              CloseCallback callback, IntPtr context,
                                              ref CloseSummaryRecord summary);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_restart_list_create(out IntPtr list);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void zvpc_restart_list_free(IntPtr list);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int zvpc_restart(IntPtr list, RestartCallback callback,
                                                IntPtr context, out uint failed);

        private static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);
        private static readonly DateTime UnixEpoch = new DateTime(1970, 1, 1, 0, 0, 0,
                                                                  DateTimeKind.Utc);

        // Freed once no call holds it (DangerousAddRef), so that a Dispose that races a close or
        // a restart never frees the list under it.
        internal sealed class RestartListHandle : SafeHandleZeroOrMinusOneIsInvalid
        {
            internal RestartListHandle(IntPtr list)
                : base(true)
            {
                SetHandle(list);
            }

            protected override bool ReleaseHandle()
            {
                zvpc_restart_list_free(handle);
                return true;
            }
        }

        // The library that the package carries for the process's own platform and architecture,
        // from runtimes/RID/native/ beside the program or this assembly (as a .NET build lays
        // them out), or in the package itself, two folders up from its lib/net45/ (where nuget
        // installed it): neither .NET Framework nor mono looks there. Once loaded by its path,
        // the DllImports bind to it, on Windows by its file name and on Linux by its soname,
        // which Zv.ProcessControl.dll.config names. Without one, the loader's own search (PATH,
        // LD_LIBRARY_PATH, ldconfig) finds it. The public types that call into the library run
        // it from their static constructors: mono binds a DllImport before it runs this type's.
        internal static void LoadCarriedLibrary()
        {
            var windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
            string runtime, file;
            if (windows)
            {
                runtime = Environment.Is64BitProcess ? "win-x64" : "win-x86";
                file = Library + ".dll";
            }
            else if (Environment.Is64BitProcess && File.Exists("/proc/self/exe"))
            {
                runtime = "linux-x64";
                file = Library + ".so.1";
            }
            else
            {
                return;
            }
            var assemblyFolder = System.IO.Path.GetDirectoryName(typeof(Native).Assembly.Location);
            foreach (var root in new[] { AppDomain.CurrentDomain.BaseDirectory, assemblyFolder,
                                         System.IO.Path.Combine(assemblyFolder, "..", "..") })
            {
                var candidate = System.IO.Path.Combine(root, "runtimes", runtime, "native", file);
                if (File.Exists(candidate))
                {
                    var loaded = windows ? LoadLibraryW(candidate) : dlopen(candidate, RtldNow);
                    if (loaded != IntPtr.Zero)
                    {
                        return;
                    }
                }
            }
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);

        private const int RtldNow = 2;

        [DllImport("libdl.so.2")]
        private static extern IntPtr dlopen(string file, int mode);

        internal static string Message(int status)
        {
            return Text(zvpc_status_message(status));
        }

        internal static void Check(int status)
        {
            if (status != 0)
            {
                throw new ProcessControlException(status);
            }
        }

        // Refused rather than clamped: Timeout.InfiniteTimeSpan (-1 ms) must not become "at
        // once", and the library takes no longer than a day. A fraction of a millisecond still
        // waits.
        internal static uint Milliseconds(TimeSpan timeout, string parameter)
        {
            if (timeout < TimeSpan.Zero || timeout > TimeSpan.FromMilliseconds(TimeoutMax))
            {
                throw new ArgumentOutOfRangeException(
                    parameter, timeout,
                    "A timeout is from zero to one day; Timeout.InfiniteTimeSpan is not taken.");
            }
            return (uint)((timeout.Ticks + TimeSpan.TicksPerMillisecond - 1) /
                          TimeSpan.TicksPerMillisecond);
        }

        // Zero is one look, which the library spells ZVPC_SETTLE_NONE; null its default.
        internal static uint SettleOf(TimeSpan? settle)
        {
            if (!settle.HasValue)
            {
                return 0;
            }
            var milliseconds = Milliseconds(settle.Value, "options");
            return milliseconds == 0 ? SettleNone : milliseconds;
        }

        // NUL-terminated UTF-8 from the library.
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero)
            {
                return "";
            }
            var length = 0;
            while (Marshal.ReadByte(text, length) != 0)
            {
                ++length;
            }
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        // A record as this binding declares it, from one that an older or newer library filled:
        // the fields past its size (at least the given first version's) read as zero.
        internal static T Read<T>(IntPtr pointer, int firstSize)
        {
            var declared = Marshal.SizeOf(typeof(T));
            var size = Math.Min(Math.Max(Marshal.ReadInt32(pointer), firstSize), declared);
            var bytes = new byte[declared];
            Marshal.Copy(pointer, bytes, 0, size);
            var copy = GCHandle.Alloc(bytes, GCHandleType.Pinned);
            try
            {
                return (T)Marshal.PtrToStructure(copy.AddrOfPinnedObject(), typeof(T));
            }
            finally
            {
                copy.Free();
            }
        }

        internal static ProcessInfo ProcessOf(IntPtr pointer)
        {
            var record = Read<ProcessRecord>(pointer, ProcessSizeV1);
            return new ProcessInfo
            {
                Pid = record.Pid,
                ParentPid = record.ParentPid,
                Name = Text(record.Name),
                Path = (record.Flags & PathKnown) != 0 ? Text(record.Path) : "",
                StartTime = record.StartTime,
                Started = record.StartedUnixMs == 0 ? (DateTime?)null
                    : UnixEpoch.AddMilliseconds(record.StartedUnixMs),
                Uses = record.Uses,
                UsePath = Text(record.UsePath),
                Uninspected = (record.Flags & ProcessUninspected) != 0,
                Description = Text(record.Description),
                User = Text(record.User),
                Service = Text(record.Service),
                ServiceNotStopped = (record.Flags & ProcessServiceNotStopped) != 0,
                ServiceShared = (record.Flags & ProcessServiceShared) != 0,
                ServiceTransient = (record.Flags & ProcessServiceTransient) != 0,
                ServiceStopping = (record.Flags & ProcessServiceStopping) != 0,
                UsePaths = Texts(record.UsePaths, record.UsePathCount),
                ParentName = Text(record.ParentName),
                ParentPath = Text(record.ParentPath),
                OutdatedCount = record.OutdatedCount,
                NeedsReboot = (record.Flags & ProcessNeedsReboot) != 0,
            };
        }

        private static IList<string> Texts(IntPtr texts, uint count)
        {
            var result = new List<string>();
            for (var i = 0; texts != IntPtr.Zero && i < count; ++i)
            {
                result.Add(Text(Marshal.ReadIntPtr(texts, i * IntPtr.Size)));
            }
            return result.AsReadOnly();
        }

        /// <summary>A selector in unmanaged memory, with its text, for the length of one
        /// call.</summary>
        internal sealed class Selection : IDisposable
        {
            internal SelectorRecord Record;
            private readonly List<IntPtr> owned = new List<IntPtr>();

            internal Selection(Selector selector, uint usingExtraFlags)
            {
                if (selector == null)
                {
                    throw new ArgumentNullException("selector");
                }
                try
                {
                    var flags = (selector.Tree ? Tree : 0u) | (selector.SameUser ? SameUser : 0u) |
                                (selector.UsingFolder ? UsingFolder : 0u) |
                                (selector.IncludeCaller ? IncludeCaller : 0u) |
                                (selector.AllowBroad ? AllowBroad : 0u) |
                                (selector.IgnoreCase ? IgnoreCase : 0u) |
                                (selector.Outdated ? Outdated : 0u);
                    if (selector.UsingFolder || selector.Outdated)
                    {
                        flags |= usingExtraFlags |
                                 (selector.ReportUninspected ? ReportUninspected : 0u);
                    }
                    Record.Size = (uint)Marshal.SizeOf(typeof(SelectorRecord));
                    Record.Flags = flags;
                    Record.Name = Utf8(selector.Name);
                    Record.Folder = Utf8(selector.Folder);
                    var names = selector.Names ?? new List<string>();
                    if (names.Count > 0)
                    {
                        var array = Allocate(IntPtr.Size * names.Count);
                        for (var i = 0; i < names.Count; ++i)
                        {
                            Marshal.WriteIntPtr(array, i * IntPtr.Size, Utf8(names[i]));
                        }
                        Record.Names = array;
                        Record.NameCount = (uint)names.Count;
                    }
                }
                catch
                {
                    Dispose();
                    throw;
                }
            }

            private IntPtr Allocate(int size)
            {
                var memory = Marshal.AllocHGlobal(size);
                owned.Add(memory);
                return memory;
            }

            // Text that is not valid (a lone surrogate, a NUL) is refused before the call.
            private IntPtr Utf8(string text)
            {
                if (text == null)
                {
                    return IntPtr.Zero;
                }
                byte[] bytes;
                try
                {
                    bytes = StrictUtf8.GetBytes(text);
                }
                catch (EncoderFallbackException)
                {
                    throw new ProcessControlException(InvalidUtf8);
                }
                if (Array.IndexOf(bytes, (byte)0) >= 0)
                {
                    throw new ProcessControlException(InvalidUtf8);
                }
                var memory = Allocate(bytes.Length + 1);
                Marshal.Copy(bytes, 0, memory, bytes.Length);
                Marshal.WriteByte(memory, bytes.Length, 0);
                return memory;
            }

            public void Dispose()
            {
                foreach (var memory in owned)
                {
                    Marshal.FreeHGlobal(memory);
                }
                owned.Clear();
            }
        }
    }
}
