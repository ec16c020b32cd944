// DHI-4 interrupt moderation: every fifth port-timer tick each vector's EQ delay multiplier is
// recomputed from the completions its interrupts found in the period, the I/O depth and the
// transfer size of its completion path, and a changed multiplier goes to the adapter with an
// asynchronous MODIFY_EQ_DELAY. With AutoDelay off every EQ gets MaxEQDelay once. The interrupt
// routine only counts; all of this runs in the timer under the adapter lock.
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_mailbox.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

namespace {

#define MOD_PERIOD_TICKS 5       // the timer runs moderation every fifth tick
#define MOD_EFFECT_SCALE 10      // completions per interrupt, in tenths
#define MOD_TRANSFER_UNIT 2048   // bytes per bias step of the transfer size
#define MOD_TRANSFER_WRAP 65536  // the transfer size the bias reduction reads
#define MOD_INCREMENT_SCALE 8    // increment = threshold x 8 / modEffect
#define MOD_DECREMENT 16         // the step down of a well-filled vector

// The new multiplier of one vector from its period's figures.
ULONG ModNewDelay(ULONG Current, ULONG ModEffect, ULONG IoDepth, ULONG TransferDepthPerIo,
                  ULONG Bias, ULONG MaxDelay) {
    if (ModEffect == 0) {
        return 0;
    }
    if (TransferDepthPerIo / MOD_TRANSFER_UNIT < Bias) {
        Bias -= (TransferDepthPerIo % MOD_TRANSFER_WRAP) / MOD_TRANSFER_UNIT;
    } else {
        Bias = 1;
    }
    ULONG threshold = IoDepth * Bias;
    ULONG increment = 0;
    ULONG decrement = MOD_DECREMENT;
    if (ModEffect < threshold) {
        increment = (USHORT)(threshold * MOD_INCREMENT_SCALE / ModEffect);
        decrement = increment == 0 ? MOD_DECREMENT / Bias : 0;
    }
    ULONG delay = Current + increment;
    delay -= decrement < delay ? decrement : delay;
    return delay < MaxDelay ? delay : MaxDelay;
}

// MODIFY_EQ_DELAY's completion, in the MQ's completion under the adapter lock.
void Dhi4AbModifyEQDelayCompletion(MbxContext* Context, MbxRequest* Request) {
    PortObject* port = Context->port;
    USHORT status = Request->image.header.status;
    if (status != 0) {
        CrvDebugTraceAdapter(port->upperContext,
                             "Dhi4AbModifyEQDelayCompletion: Failed: mbStatus: %X ...\n",
                             (ULONG)status);
        return;
    }
    if (!port->autoDelay) {
        ULONG vector = Context->requestType;
        Dhi4QueueState* queues = &Dhi4AbGetPort(port)->queues;
        CrvDebugTraceAdapter(
            port->upperContext,
            "Dhi4AbModifyEQDelayCompletion: EQDelay modified on MSIXNum: %d: EQDelay: %d: EQId: %X...\n",
            vector, Context->argument,
            vector < DHI4_MAX_EQS ? (ULONG)queues->eqIds[vector] : 0xFFFFU);
    }
}

}  // namespace

void Dhi4AbModifyEQDelay(PortObject* Port, USHORT EqId, ULONG DelayMultiplier, UCHAR Vector) {
    MbxContext* context = nullptr;
    if (DhiCommonAllocMbxContext(Port, 0, nullptr, &context) != STATUS_SUCCESS ||
        context == nullptr) {
        CrvDebugTraceAdapter(Port->upperContext,
                             "Dhi4AbModifyEQDelay: Failed to allocate QZMbxContext...\n");
        return;
    }
    Dhi4AbFormatModifyEQDelay(Port, (Dhi4Mqe*)context->request.image.bytes, EqId, DelayMultiplier);
    context->autoFree = 1;
    context->requestType = Vector;
    context->argument = DelayMultiplier;
    context->completionRoutine = Dhi4AbModifyEQDelayCompletion;
    Port->ops.IssueMbCommand(Port, context);
}

void Dhi4AbModerateInterrupts(PortObject* Port) {
    Dhi4QueueState* queues = &Dhi4AbGetPort(Port)->queues;
    BOOLEAN autoDelay = Port->autoDelay != 0;
    ULONG maxDelay = Port->maxEqDelay;
    for (USHORT v = 0; v < queues->eqCount && v < DHI4_MAX_EQS; v++) {
        ULONG bias = queues->eqCount / 2;
        if (bias == 0) {
            bias = 1;
        }
        ULONG interrupts = queues->interruptsWithWork[v];
        ULONG cqes = queues->cqesProcessed[v];
        // A vector that took no interrupt in the period keeps its multiplier.
        if (autoDelay && interrupts == queues->moderationInterruptsSeen[v]) {
            continue;
        }
        ULONG cqesPerSecond = (cqes - queues->moderationCqesSeen[v]) / MOD_PERIOD_TICKS;
        ULONG interruptsPerSecond =
            (interrupts - queues->moderationInterruptsSeen[v]) / MOD_PERIOD_TICKS;
        queues->cqesPerSecond[v] = cqesPerSecond;
        queues->interruptsPerSecond[v] = interruptsPerSecond;
        queues->moderationCqesSeen[v] = cqes;
        queues->moderationInterruptsSeen[v] = interrupts;

        ULONG delay = maxDelay;
        if (autoDelay) {
            ULONG modEffect = interruptsPerSecond != 0
                                  ? cqesPerSecond * MOD_EFFECT_SCALE / interruptsPerSecond
                                  : 0;
            LONG depth = InterlockedCompareExchange(&queues->outstandingCommands[v], 0, 0);
            LONG64 bytes = InterlockedCompareExchange64(&queues->outstandingBytes[v], 0, 0);
            ULONG ioDepth = depth > 0 ? (ULONG)depth : 0;
            ULONG transferDepthPerIo =
                ioDepth != 0 && bytes > 0 ? (ULONG)((ULONG64)bytes / ioDepth) : 0;
            delay = ModNewDelay(queues->eqDelayMultiplier[v], modEffect, ioDepth,
                                transferDepthPerIo, bias, maxDelay);
        }
        if (delay != queues->eqDelayMultiplier[v]) {
            queues->eqDelayMultiplier[v] = delay;
            Dhi4AbModifyEQDelay(Port, queues->eqIds[v], delay, (UCHAR)v);
        }
    }
}
