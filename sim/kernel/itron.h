// µITRON 4.0 service calls of the camera's real-time kernel.
//
// This header is the kernel as the firmware sees it: the standard names, types, attributes and
// error codes, with the object limits the camera's kernel is configured for. The firmware in
// src/ reaches the kernel only through what is declared here.
//
// Host notes: the camera is a 32-bit machine. Words that carry a pointer (exinf, VP_INT, message
// headers) are pointer-sized here. Stack sizes are recorded and reported as given, while the task
// itself runs on an ample host stack.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Basic types -------------------------------------------------------------------------------
using B = int8_t;
using H = int16_t;
using W = int32_t;
using D = int64_t;
using UB = uint8_t;
using UH = uint16_t;
using UW = uint32_t;
using UD = uint64_t;
using VB = int8_t;
using VH = int16_t;
using VW = int32_t;
using VP = void*;
using VP_INT = intptr_t;
using INT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using FN = int32_t;
using ER = int32_t;
using ID = int32_t;
using ATR = uint32_t;
using STAT = uint32_t;
using MODE = uint32_t;
using PRI = int32_t;
using SIZE = size_t;
using TMO = int32_t;     // milliseconds; TMO_POL, TMO_FEVR
using RELTIM = uint32_t; // milliseconds
using ER_ID = int32_t;   // an ID (>0) or an error code (<0)
using ER_UINT = int32_t;
using FLGPTN = uint32_t;
using INHNO = uint32_t;
using EXCNO = uint32_t;
using INTNO = uint32_t;

// The system time: milliseconds since the kernel started (or since set_tim), 64 bits in two words.
struct SYSTIM {
    UW utime; // upper 32 bits
    UW ltime; // lower 32 bits
};
inline constexpr UD systim_to_ms(const SYSTIM& t) { return (UD(t.utime) << 32) | t.ltime; }
inline constexpr SYSTIM systim_from_ms(UD ms) { return SYSTIM{UW(ms >> 32), UW(ms)}; }

// Entry points.
using TASK_FP = void (*)(VP_INT exinf);
using CYC_FP = void (*)(VP_INT exinf);
using ALM_FP = void (*)(VP_INT exinf);
using INH_FP = void (*)();
using EXC_FP = void (*)();
using TEXPTN = uint32_t; // task exception pattern
using TEX_FP = void (*)(TEXPTN texptn, VP_INT exinf);

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// ---- Error codes -------------------------------------------------------------------------------
inline constexpr ER E_OK = 0;
inline constexpr ER E_SYS = -5;
inline constexpr ER E_NOSPT = -9;
inline constexpr ER E_RSFN = -10;
inline constexpr ER E_RSATR = -11;
inline constexpr ER E_PAR = -17;
inline constexpr ER E_ID = -18;
inline constexpr ER E_CTX = -25;
inline constexpr ER E_MACV = -26;
inline constexpr ER E_OACV = -27;
inline constexpr ER E_ILUSE = -28;
inline constexpr ER E_NOMEM = -33;
inline constexpr ER E_NOID = -34;
inline constexpr ER E_OBJ = -41;
inline constexpr ER E_NOEXS = -42;
inline constexpr ER E_QOVR = -43;
inline constexpr ER E_RLWAI = -49;
inline constexpr ER E_TMOUT = -50;
inline constexpr ER E_DLT = -51;
inline constexpr ER E_CLS = -52;
inline constexpr ER E_WBLK = -57;
inline constexpr ER E_BOVR = -58;

// ---- Object limits (highest ID of each kind) ---------------------------------------------------
inline constexpr ID TMAX_TSKID = 96;
inline constexpr ID TMAX_SEMID = 96;
inline constexpr ID TMAX_FLGID = 96;
inline constexpr ID TMAX_DTQID = 32;
inline constexpr ID TMAX_MBXID = 32;
inline constexpr ID TMAX_MTXID = 128;
inline constexpr ID TMAX_MPFID = 32;
inline constexpr ID TMAX_MPLID = 32;
inline constexpr ID TMAX_CYCID = 32;
inline constexpr ID TMAX_ALMID = 32;
inline constexpr INHNO TMAX_INHNO = 128; // interrupt handler slots 0-127
inline constexpr EXCNO TMAX_EXCNO = 8;   // CPU exception slots 0-7

inline constexpr PRI TMIN_TPRI = 1;
inline constexpr PRI TMAX_TPRI = 255;
inline constexpr PRI TMIN_MPRI = 1;
inline constexpr PRI TMAX_MPRI = 255;
inline constexpr UINT TMAX_ACTCNT = 255;
inline constexpr UINT TMAX_WUPCNT = 255;
inline constexpr UINT TMAX_SUSCNT = 255;

// ---- Attributes, modes and special values ------------------------------------------------------
inline constexpr ATR TA_NULL = 0;
inline constexpr ATR TA_HLNG = 0x00;
inline constexpr ATR TA_ASM = 0x01;
inline constexpr ATR TA_TFIFO = 0x00;
inline constexpr ATR TA_TPRI = 0x01;
inline constexpr ATR TA_MFIFO = 0x00;
inline constexpr ATR TA_MPRI = 0x02;
inline constexpr ATR TA_ACT = 0x02;     // task: activate on creation
inline constexpr ATR TA_RSTR = 0x04;
inline constexpr ATR TA_WSGL = 0x00;    // event flag: one waiter
inline constexpr ATR TA_WMUL = 0x02;    // event flag: several waiters
inline constexpr ATR TA_CLR = 0x04;     // event flag: clear on release
inline constexpr ATR TA_INHERIT = 0x02; // mutex: priority inheritance
inline constexpr ATR TA_CEILING = 0x03; // mutex: priority ceiling
inline constexpr ATR TA_STA = 0x02;     // cyclic handler: start on creation
inline constexpr ATR TA_PHS = 0x04;     // cyclic handler: keep the phase

inline constexpr TMO TMO_POL = 0;
inline constexpr TMO TMO_FEVR = -1;
inline constexpr TMO TMO_NBLK = -2;

inline constexpr ID TSK_SELF = 0;
inline constexpr ID TSK_NONE = 0;
inline constexpr PRI TPRI_SELF = 0;
inline constexpr PRI TPRI_INI = 0;
inline constexpr PRI TPRI_RUN = 0;

inline constexpr MODE TWF_ANDW = 0x00;
inline constexpr MODE TWF_ORW = 0x01;

// Task states (T_RTSK::tskstat).
inline constexpr STAT TTS_RUN = 0x01;
inline constexpr STAT TTS_RDY = 0x02;
inline constexpr STAT TTS_WAI = 0x04;
inline constexpr STAT TTS_SUS = 0x08;
inline constexpr STAT TTS_WAS = 0x0c;
inline constexpr STAT TTS_DMT = 0x10;

// Wait factors (T_RTSK::tskwait).
inline constexpr STAT TTW_SLP = 0x0001;
inline constexpr STAT TTW_DLY = 0x0002;
inline constexpr STAT TTW_SEM = 0x0004;
inline constexpr STAT TTW_FLG = 0x0008;
inline constexpr STAT TTW_SDTQ = 0x0010;
inline constexpr STAT TTW_RDTQ = 0x0020;
inline constexpr STAT TTW_MBX = 0x0040;
inline constexpr STAT TTW_MTX = 0x0080;
inline constexpr STAT TTW_SMBF = 0x0100;
inline constexpr STAT TTW_RMBF = 0x0200;
inline constexpr STAT TTW_CAL = 0x0400;
inline constexpr STAT TTW_ACP = 0x0800;
inline constexpr STAT TTW_RDV = 0x1000;
inline constexpr STAT TTW_MPF = 0x2000;
inline constexpr STAT TTW_MPL = 0x4000;

// Cyclic and alarm handler states.
inline constexpr STAT TCYC_STP = 0x00;
inline constexpr STAT TCYC_STA = 0x01;
inline constexpr STAT TALM_STP = 0x00;
inline constexpr STAT TALM_STA = 0x01;

// Task exception handling states (T_RTEX::texstat).
inline constexpr STAT TTEX_ENA = 0x00;
inline constexpr STAT TTEX_DIS = 0x01;

// ---- Creation and reference packets -----------------------------------------------------------
struct T_CTSK {
    ATR tskatr;
    VP_INT exinf;
    TASK_FP task;
    PRI itskpri;
    SIZE stksz;
    VP stk; // caller's stack area, or nullptr; recorded only
};

struct T_RTSK {
    STAT tskstat; // TTS_*
    PRI tskpri;   // current priority
    PRI tskbpri;  // base priority
    STAT tskwait; // TTW_* when waiting
    ID wobjid;    // object waited on
    TMO lefttmo;  // time left until a time-out, TMO_FEVR when none
    UINT actcnt;
    UINT wupcnt;
    UINT suscnt;
    // Kernel-kept extras that the diagnostics read.
    ATR tskatr;
    VP_INT exinf;
    TASK_FP task;
    PRI itskpri;
    SIZE stksz;    // stack size as created
    VP stk;        // stack area as created
    FLGPTN waiptn; // event-flag wait: pattern
    MODE wfmode;   // event-flag wait: mode
    SIZE blksz;    // variable-pool wait: requested size
};

// A task's exception routine: called in the task itself with the pattern raised since its last
// call and the task's extended information.
struct T_DTEX {
    ATR texatr;
    TEX_FP texrtn;
};
struct T_RTEX {
    STAT texstat;  // TTEX_ENA / TTEX_DIS
    TEXPTN pndptn; // raised and not yet handed to the routine
};

struct T_CSEM {
    ATR sematr;
    UINT isemcnt;
    UINT maxsem;
};
struct T_RSEM {
    ID wtskid; // first waiting task, TSK_NONE when none
    UINT semcnt;
};

struct T_CFLG {
    ATR flgatr;
    FLGPTN iflgptn;
};
struct T_RFLG {
    ID wtskid;
    FLGPTN flgptn;
};

struct T_CDTQ {
    ATR dtqatr;
    UINT dtqcnt; // capacity in entries
    VP dtq;      // caller's area, or nullptr
};
struct T_RDTQ {
    ID stskid; // first sending waiter
    ID rtskid; // first receiving waiter
    UINT sdtqcnt;
};

// A mailbox message starts with this header; the kernel links messages through it.
struct T_MSG {
    T_MSG* pk_next;
};
struct T_MSG_PRI {
    T_MSG msgque;
    PRI msgpri;
};
struct T_CMBX {
    ATR mbxatr;
    PRI maxmpri;
    VP mprihd;
};
struct T_RMBX {
    ID wtskid;
    T_MSG* pk_msg; // next message to be received
};

struct T_CMTX {
    ATR mtxatr;
    PRI ceilpri;
};
struct T_RMTX {
    ID htskid; // owner, TSK_NONE when free
    ID wtskid;
};

struct T_CMPF {
    ATR mpfatr;
    UINT blkcnt;
    UINT blksz;
    VP mpf; // caller's memory, or nullptr
};
// Memory a fixed-size pool of blkcnt blocks of blksz bytes needs from its creator: blocks are
// 8-byte aligned and 8-byte multiples, and the area itself must be 8-byte aligned.
inline constexpr SIZE TSZ_MPF(UINT blkcnt, UINT blksz) { return SIZE(blkcnt) * ((SIZE(blksz) + 7) & ~SIZE(7)); }
struct T_RMPF {
    ID wtskid;
    UINT fblkcnt;
};

struct T_CMPL {
    ATR mplatr;
    SIZE mplsz;
    VP mpl; // caller's memory, or nullptr
};
struct T_RMPL {
    ID wtskid;
    SIZE fmplsz; // total free size
    UINT fblksz; // largest free block
};

struct T_CCYC {
    ATR cycatr;
    VP_INT exinf;
    CYC_FP cychdr;
    RELTIM cyctim;
    RELTIM cycphs;
};
struct T_RCYC {
    STAT cycstat;
    RELTIM lefttim;
};

struct T_CALM {
    ATR almatr;
    VP_INT exinf;
    ALM_FP almhdr;
};
struct T_RALM {
    STAT almstat;
    RELTIM lefttim;
};

struct T_DINH {
    ATR inhatr;
    INH_FP inthdr;
};
struct T_DEXC {
    ATR excatr;
    EXC_FP exchdr;
};

// ---- Service calls -----------------------------------------------------------------------------
// Tasks
ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk);
ER_ID acre_tsk(const T_CTSK* pk_ctsk);
ER del_tsk(ID tskid);
ER act_tsk(ID tskid);
ER iact_tsk(ID tskid);
ER_UINT can_act(ID tskid);
ER sta_tsk(ID tskid, VP_INT stacd);
[[noreturn]] void ext_tsk();
ER ter_tsk(ID tskid);
ER chg_pri(ID tskid, PRI tskpri);
ER get_pri(ID tskid, PRI* p_tskpri);
ER ref_tsk(ID tskid, T_RTSK* pk_rtsk);
ER get_tid(ID* p_tskid);
ER iget_tid(ID* p_tskid);

ER slp_tsk();
ER tslp_tsk(TMO tmout);
ER wup_tsk(ID tskid);
ER iwup_tsk(ID tskid);
ER_UINT can_wup(ID tskid);
ER rel_wai(ID tskid);
ER irel_wai(ID tskid);
ER sus_tsk(ID tskid);
ER rsm_tsk(ID tskid);
ER frsm_tsk(ID tskid);
ER dly_tsk(RELTIM dlytim);

// Task exceptions. A task's exceptions are disabled whenever it starts; the routine runs once they
// are enabled, the pattern is not 0 and the task holds the CPU in task context (when a service call
// returns to it, or an interrupt ends on it), with its exceptions disabled until it returns.
ER def_tex(ID tskid, const T_DTEX* pk_dtex); // pk_dtex == nullptr releases the routine
ER ras_tex(ID tskid, TEXPTN rasptn);
ER iras_tex(ID tskid, TEXPTN rasptn);
ER dis_tex();
ER ena_tex();
BOOL sns_tex();
ER ref_tex(ID tskid, T_RTEX* pk_rtex);

// Semaphores
ER cre_sem(ID semid, const T_CSEM* pk_csem);
ER_ID acre_sem(const T_CSEM* pk_csem);
ER del_sem(ID semid);
ER sig_sem(ID semid);
ER isig_sem(ID semid);
ER wai_sem(ID semid);
ER pol_sem(ID semid);
ER twai_sem(ID semid, TMO tmout);
ER ref_sem(ID semid, T_RSEM* pk_rsem);

// Event flags
ER cre_flg(ID flgid, const T_CFLG* pk_cflg);
ER_ID acre_flg(const T_CFLG* pk_cflg);
ER del_flg(ID flgid);
ER set_flg(ID flgid, FLGPTN setptn);
ER iset_flg(ID flgid, FLGPTN setptn);
ER clr_flg(ID flgid, FLGPTN clrptn);
ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout);
ER ref_flg(ID flgid, T_RFLG* pk_rflg);

// Data queues
ER cre_dtq(ID dtqid, const T_CDTQ* pk_cdtq);
ER_ID acre_dtq(const T_CDTQ* pk_cdtq);
ER del_dtq(ID dtqid);
ER snd_dtq(ID dtqid, VP_INT data);
ER psnd_dtq(ID dtqid, VP_INT data);
ER ipsnd_dtq(ID dtqid, VP_INT data);
ER tsnd_dtq(ID dtqid, VP_INT data, TMO tmout);
ER fsnd_dtq(ID dtqid, VP_INT data);
ER ifsnd_dtq(ID dtqid, VP_INT data);
ER rcv_dtq(ID dtqid, VP_INT* p_data);
ER prcv_dtq(ID dtqid, VP_INT* p_data);
ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout);
ER ref_dtq(ID dtqid, T_RDTQ* pk_rdtq);

// Mailboxes
ER cre_mbx(ID mbxid, const T_CMBX* pk_cmbx);
ER_ID acre_mbx(const T_CMBX* pk_cmbx);
ER del_mbx(ID mbxid);
ER snd_mbx(ID mbxid, T_MSG* pk_msg);
ER rcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER prcv_mbx(ID mbxid, T_MSG** ppk_msg);
ER trcv_mbx(ID mbxid, T_MSG** ppk_msg, TMO tmout);
ER ref_mbx(ID mbxid, T_RMBX* pk_rmbx);

// Mutexes
ER cre_mtx(ID mtxid, const T_CMTX* pk_cmtx);
ER_ID acre_mtx(const T_CMTX* pk_cmtx);
ER del_mtx(ID mtxid);
ER loc_mtx(ID mtxid);
ER ploc_mtx(ID mtxid);
ER tloc_mtx(ID mtxid, TMO tmout);
ER unl_mtx(ID mtxid);
ER ref_mtx(ID mtxid, T_RMTX* pk_rmtx);

// Fixed-size memory pools
ER cre_mpf(ID mpfid, const T_CMPF* pk_cmpf);
ER_ID acre_mpf(const T_CMPF* pk_cmpf);
ER del_mpf(ID mpfid);
ER get_mpf(ID mpfid, VP* p_blk);
ER pget_mpf(ID mpfid, VP* p_blk);
ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout);
ER rel_mpf(ID mpfid, VP blk);
ER ref_mpf(ID mpfid, T_RMPF* pk_rmpf);

// Variable-size memory pools
ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl);
ER_ID acre_mpl(const T_CMPL* pk_cmpl);
ER del_mpl(ID mplid);
ER get_mpl(ID mplid, UINT blksz, VP* p_blk);
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk);
ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout);
ER rel_mpl(ID mplid, VP blk);
ER ref_mpl(ID mplid, T_RMPL* pk_rmpl);

// Time
ER set_tim(const SYSTIM* p_systim);
ER get_tim(SYSTIM* p_systim);
ER isig_tim();

// Cyclic and alarm handlers
ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc);
ER_ID acre_cyc(const T_CCYC* pk_ccyc);
ER del_cyc(ID cycid);
ER sta_cyc(ID cycid);
ER stp_cyc(ID cycid);
ER ref_cyc(ID cycid, T_RCYC* pk_rcyc);
ER cre_alm(ID almid, const T_CALM* pk_calm);
ER_ID acre_alm(const T_CALM* pk_calm);
ER del_alm(ID almid);
ER sta_alm(ID almid, RELTIM almtim);
ER stp_alm(ID almid);
ER ref_alm(ID almid, T_RALM* pk_ralm);

// System state
ER rot_rdq(PRI tskpri);
ER irot_rdq(PRI tskpri);
ER loc_cpu();
ER iloc_cpu();
ER unl_cpu();
ER iunl_cpu();
ER dis_dsp();
ER ena_dsp();
BOOL sns_ctx();
BOOL sns_loc();
BOOL sns_dsp();
BOOL sns_dpn();

// Interrupts and CPU exceptions
ER def_inh(INHNO inhno, const T_DINH* pk_dinh); // pk_dinh == nullptr releases the slot
ER def_exc(EXCNO excno, const T_DEXC* pk_dexc);
ER dis_int(INTNO intno);
ER ena_int(INTNO intno);
ER clr_int(INTNO intno);
