// Fiber context switch for x86-64 and AArch64.
//
//   void cpu_device_fiber_switch(void** save_sp, void* load_sp)
// pushes the callee-saved registers on the current stack, stores the stack
// pointer in *save_sp, loads load_sp and pops the registers saved there.
// A new fiber's stack is prepared (fiber.cpp) to "return" into
// cpu_device_fiber_start, which calls function(argument) held in two
// callee-saved registers; that function never returns.
// MXCSR/FPCR are per worker, not per fiber: no fiber changes them.

#if defined(__x86_64__)
        .text
        .globl  cpu_device_fiber_switch
        .type   cpu_device_fiber_switch, @function
        .p2align 4
cpu_device_fiber_switch:
        .cfi_startproc
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   cpu_device_fiber_switch, .-cpu_device_fiber_switch

        // r12 = argument, r13 = function (set by the prepared frame).
        .globl  cpu_device_fiber_start
        .type   cpu_device_fiber_start, @function
        .p2align 4
cpu_device_fiber_start:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .cfi_endproc
        .size   cpu_device_fiber_start, .-cpu_device_fiber_start

#elif defined(__aarch64__)
        .text
        .globl  cpu_device_fiber_switch
        .type   cpu_device_fiber_switch, %function
        .p2align 4
cpu_device_fiber_switch:
        .cfi_startproc
        sub     sp, sp, #160
        stp     x19, x20, [sp, #0]
        stp     x21, x22, [sp, #16]
        stp     x23, x24, [sp, #32]
        stp     x25, x26, [sp, #48]
        stp     x27, x28, [sp, #64]
        stp     x29, x30, [sp, #80]
        stp     d8, d9, [sp, #96]
        stp     d10, d11, [sp, #112]
        stp     d12, d13, [sp, #128]
        stp     d14, d15, [sp, #144]
        mov     x2, sp
        str     x2, [x0]
        mov     sp, x1
        ldp     x19, x20, [sp, #0]
        ldp     x21, x22, [sp, #16]
        ldp     x23, x24, [sp, #32]
        ldp     x25, x26, [sp, #48]
        ldp     x27, x28, [sp, #64]
        ldp     x29, x30, [sp, #80]
        ldp     d8, d9, [sp, #96]
        ldp     d10, d11, [sp, #112]
        ldp     d12, d13, [sp, #128]
        ldp     d14, d15, [sp, #144]
        add     sp, sp, #160
        ret
        .cfi_endproc
        .size   cpu_device_fiber_switch, .-cpu_device_fiber_switch

        // x19 = argument, x20 = function (set by the prepared frame).
        .globl  cpu_device_fiber_start
        .type   cpu_device_fiber_start, %function
        .p2align 4
cpu_device_fiber_start:
        .cfi_startproc
        .cfi_undefined x30
        mov     x0, x19
        blr     x20
        brk     #0
        .cfi_endproc
        .size   cpu_device_fiber_start, .-cpu_device_fiber_start

#else
#error "The CPU device's fibers support x86-64 and AArch64"
#endif

        .section .note.GNU-stack, "", %progbits
