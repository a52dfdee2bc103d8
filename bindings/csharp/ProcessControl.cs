// Find, close and start again the processes that run a program or use a folder: a thin layer
// over libzvprocesscontrol's C interface, which gives every answer. For .NET and mono alike
// (.NET Framework 4.5 and later, .NET Core, .NET 5 and later).

using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Zv.ProcessControl
{
    /// <summary>A call that failed: Status is the library's zvpc_status, Message its text.</summary>
    public class ProcessControlException : Exception
    {
        public ProcessControlException(int status)
            : base(Native.Message(status))
        {
            Status = status;
        }

        public int Status { get; private set; }
    }

    /// <summary>Which processes: by executable file name, by folder, or both.</summary>
    public class Selector
    {
        public string Name { get; set; }
        public IList<string> Names { get; set; }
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
    }

    public class ProcessInfo
    {
        public uint Pid { get; internal set; }
        public uint ParentPid { get; internal set; }
        public string Name { get; internal set; }
        /// <summary>The executable's full path, "" when it could not be read.</summary>
        public string Path { get; internal set; }
        public ulong StartTime { get; internal set; }
        public uint Uses { get; internal set; }
        public string UsePath { get; internal set; }
        public bool Uninspected { get; internal set; }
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
    }

    public class CloseOptions
    {
        public CloseOptions()
        {
            Timeout = TimeSpan.FromSeconds(10);
        }

        /// <summary>One deadline for all of them, at most a day.</summary>
        public TimeSpan Timeout { get; set; }
        /// <summary>End by force what still runs at the deadline.</summary>
        public bool Force { get; set; }
        /// <summary>Find and take hold, but signal nothing.</summary>
        public bool DryRun { get; set; }
        /// <summary>Receives what the close ends, to start again after the update.</summary>
        public RestartList Restart { get; set; }
        /// <summary>Stop what a service manager runs through that manager rather than signal
        /// it.</summary>
        public bool Services { get; set; }
    }

    public class ClosedProcess
    {
        public ProcessInfo Process { get; internal set; }
        /// <summary>The word close-process prints: closed, forced, still-running, refused,
        /// respawned, ...</summary>
        public string Outcome { get; internal set; }
    }

    public class CloseReport
    {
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
    }

    public class RestartResult
    {
        public uint Pid { get; internal set; }
        public uint NewPid { get; internal set; }
        public string Name { get; internal set; }
        /// <summary>restarted, not-restartable or restart-failed.</summary>
        public string Outcome { get; internal set; }
        /// <summary>0, or the status that says why not.</summary>
        public int Reason { get; internal set; }
        /// <summary>The services started again through their manager, or "".</summary>
        public string Service { get; internal set; }
    }

    /// <summary>What a close ended, with what starting each again needs.</summary>
    public sealed class RestartList : IDisposable
    {
        internal IntPtr Handle;

        public RestartList()
        {
            Native.Check(Native.zvpc_restart_list_create(out Handle));
        }

        /// <summary>Starts each record again, once, as the user who ran it.</summary>
        public List<RestartResult> Restart()
        {
            var results = new List<RestartResult>();
            Native.RestartCallback heard = (context, record) =>
            {
                var result = (Native.RestartResultRecord)Marshal.PtrToStructure(
                    record, typeof(Native.RestartResultRecord));
                results.Add(new RestartResult
                {
                    Pid = result.Pid,
                    NewPid = result.NewPid,
                    Name = Native.Text(result.Name),
                    Outcome = result.Outcome == 1 ? "restarted"
                        : result.Outcome == 2 ? "not-restartable" : "restart-failed",
                    Reason = result.Reason,
                    Service = Native.ServiceOf(record, result.Size,
                                               typeof(Native.RestartResultRecord)),
                });
            };
            uint failed;
            Native.Check(Native.zvpc_restart(Handle, heard, IntPtr.Zero, out failed));
            GC.KeepAlive(heard);
            return results;
        }

        public void Dispose()
        {
            if (Handle != IntPtr.Zero)
            {
                Native.zvpc_restart_list_free(Handle);
                Handle = IntPtr.Zero;
            }
            GC.SuppressFinalize(this);
        }

        ~RestartList()
        {
            Dispose();
        }
    }

    public static class ProcessControl
    {
        /// <summary>The running processes that the selector chooses.</summary>
        public static List<ProcessInfo> Find(Selector selector)
        {
            using (var selection = new Native.Selection(selector, 0))
            {
                var found = new List<ProcessInfo>();
                Native.FindCallback visit = (context, record) =>
                {
                    found.Add(Native.ProcessOf(record));
                    return 0;
                };
                Native.Check(Native.zvpc_find(ref selection.Record, visit, IntPtr.Zero,
                                              IntPtr.Zero));
                GC.KeepAlive(visit);
                return found;
            }
        }

        /// <summary>How many running processes the selector chooses.</summary>
        public static uint Count(Selector selector)
        {
            using (var selection = new Native.Selection(selector, 0))
            {
                uint count;
                Native.Check(Native.zvpc_count(ref selection.Record, out count));
                return count;
            }
        }

        /// <summary>Waits up to timeout until none runs; how many ran at the last look.</summary>
        public static uint Wait(Selector selector, TimeSpan timeout)
        {
            using (var selection = new Native.Selection(selector, 0))
            {
                uint still;
                Native.Check(Native.zvpc_wait(ref selection.Record, Native.Milliseconds(timeout),
                                              out still));
                return still;
            }
        }

        /// <summary>Asks the chosen processes to close, waits until one deadline, with Force
        /// ends the rest.</summary>
        public static CloseReport Close(Selector selector, CloseOptions options)
        {
            options = options ?? new CloseOptions();
            using (var selection = new Native.Selection(selector, Native.ReportUninspected))
            {
                var raw = new Native.CloseOptionsRecord
                {
                    Size = (uint)Marshal.SizeOf(typeof(Native.CloseOptionsRecord)),
                    Flags = (options.Force ? Native.CloseForce : 0u) |
                            (options.DryRun ? Native.CloseDryRun : 0u) |
                            (options.Services ? Native.CloseServices : 0u),
                    TimeoutMs = Native.Milliseconds(options.Timeout),
                    Restart = options.Restart != null ? options.Restart.Handle : IntPtr.Zero,
                };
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
                };
            }
        }
    }

    /// <summary>The C interface's declarations: the one place for struct layouts, flags and
    /// statuses.</summary>
    internal static class Native
    {
        // Mono maps the name with Zv.ProcessControl.dll.config; .NET finds it under
        // runtimes/RID/native/ of the package, or beside the program.
        private const string Library = "libzvprocesscontrol";

        internal const uint IncludeCaller = 0x1;
        internal const uint Tree = 0x2;
        internal const uint SameUser = 0x4;
        internal const uint AllowBroad = 0x8;
        internal const uint UsingFolder = 0x10;
        internal const uint ReportUninspected = 0x20;
        internal const uint CloseForce = 0x1;
        internal const uint CloseDryRun = 0x2;
        internal const uint CloseServices = 0x4;
        internal const uint PathKnown = 0x1;
        internal const uint ProcessUninspected = 0x8;
        internal const uint ProcessServiceNotStopped = 0x10;
        internal const uint ProcessServiceShared = 0x20;
        internal const uint ProcessServiceTransient = 0x40;
        internal const int InvalidUtf8 = 7;

        // The words of close-process, by outcome.
        internal static readonly string[] Outcomes =
        {
            "", "closed", "forced", "still-running", "gone", "denied", "still-running", "spared",
            "would-close", "uninspected", "stopped", "would-stop", "refused", "respawned",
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
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct CloseOptionsRecord
        {
            public uint Size;
            public uint Flags;
            public uint TimeoutMs;
            public IntPtr Restart;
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
        }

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

        // On Windows the DLL of the process's own architecture, from the package's
        // runtimes/win-x64 or runtimes/win-x86 folder beside the program when it is there, so
        // that one program folder serves both (.NET Framework does not look there itself).
        static Native()
        {
            if (Environment.OSVersion.Platform != PlatformID.Win32NT)
            {
                return;
            }
            var candidate = System.IO.Path.Combine(
                AppDomain.CurrentDomain.BaseDirectory, "runtimes",
                Environment.Is64BitProcess ? "win-x64" : "win-x86", "native",
                Library + ".dll");
            if (File.Exists(candidate))
            {
                LoadLibraryW(candidate);
            }
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);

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

        internal static uint Milliseconds(TimeSpan timeout)
        {
            var milliseconds = timeout.TotalMilliseconds;
            return milliseconds <= 0 ? 0u
                : milliseconds >= uint.MaxValue ? uint.MaxValue : (uint)Math.Round(milliseconds);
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

        internal static ProcessInfo ProcessOf(IntPtr pointer)
        {
            var record = (ProcessRecord)Marshal.PtrToStructure(pointer, typeof(ProcessRecord));
            return new ProcessInfo
            {
                Pid = record.Pid,
                ParentPid = record.ParentPid,
                Name = Text(record.Name),
                Path = (record.Flags & PathKnown) != 0 ? Text(record.Path) : "",
                StartTime = record.StartTime,
                Uses = record.Uses,
                UsePath = Text(record.UsePath),
                Uninspected = (record.Flags & ProcessUninspected) != 0,
                Service = ServiceOf(pointer, record.Size, typeof(ProcessRecord)),
                ServiceNotStopped = (record.Flags & ProcessServiceNotStopped) != 0,
                ServiceShared = (record.Flags & ProcessServiceShared) != 0,
                ServiceTransient = (record.Flags & ProcessServiceTransient) != 0,
            };
        }

        // The service text that version 1.4 added just past the fields a record declares here
        // (each ends in a pointer, so no padding lies between), read only where its size
        // reaches it.
        internal static string ServiceOf(IntPtr pointer, uint size, Type record)
        {
            var offset = Marshal.SizeOf(record);
            return size >= offset + IntPtr.Size ? Text(Marshal.ReadIntPtr(pointer, offset)) : "";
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
                                (selector.AllowBroad ? AllowBroad : 0u);
                    if (selector.UsingFolder)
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
